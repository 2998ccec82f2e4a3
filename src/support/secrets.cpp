#include "cx/secrets.hpp"

#include "cx/api.hpp"
#include "cx/py.hpp"

#include <cstdlib>
#include <string>
#include <string_view>

namespace cx {
namespace {

constexpr const char* kSecretSettings[] = {
    "ROUTER_SECRET",  "CORVEXA_TYPED_API_KEY", "DOZIVIRE_API_KEY", "ESCALATION_WEBHOOK_SECRET",
    "OPENAI_API_KEY", "AZURE_API_KEY",         "CUSTOM_API_KEY",   "SMTP_PASSWORD",
    "KESTOVA_TRACER_TOKEN",
};

// Shorter values would mask ordinary words of every line; no real key is that short.
constexpr Py_ssize_t kShortestSecret = 4;

constexpr std::string_view kMask = "***";

bool is_scheme_char(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.';
}

bool is_letter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Where a URL written in running text ends.
bool ends_url(unsigned char c) {
    return c <= ' ' || c == 0x7f || c == '"' || c == '\'' || c == '`' || c == '<' || c == '>' || c == '\\';
}

// "a=1&b&c=" -> "a=***&***&c=": each value hidden, each name kept.
void mask_pairs(std::string& out, std::string_view part) {
    size_t start = 0;
    while (true) {
        size_t end = part.find_first_of("&;", start);
        std::string_view pair = part.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        size_t eq = pair.find('=');
        if (eq != std::string_view::npos) {
            out.append(pair.substr(0, eq + 1));
            if (eq + 1 < pair.size()) out.append(kMask);
        } else if (!pair.empty()) {
            out.append(kMask);
        }
        if (end == std::string_view::npos) break;
        out.push_back(part[end]);
        start = end + 1;
    }
}

// One URL, from just after "://" to its end.
void mask_url_rest(std::string& out, std::string_view rest) {
    size_t authority_end = rest.find_first_of("/?#");
    if (authority_end == std::string_view::npos) authority_end = rest.size();
    size_t host = 0;
    size_t at = rest.substr(0, authority_end).rfind('@');
    if (at != std::string_view::npos) {
        out.append(kMask);
        out.push_back('@');
        host = at + 1;
    }
    size_t query = rest.find_first_of("?#", host);
    if (query == std::string_view::npos) {
        out.append(rest.substr(host));
        return;
    }
    out.append(rest.substr(host, query - host));
    size_t fragment = rest[query] == '#' ? query : rest.find('#', query);
    if (fragment > query) {
        out.push_back('?');
        mask_pairs(out, rest.substr(query + 1, fragment == std::string_view::npos ? std::string_view::npos
                                                                                   : fragment - query - 1));
    }
    if (fragment != std::string_view::npos) {
        out.push_back('#');
        mask_pairs(out, rest.substr(fragment + 1));
    }
}

std::string masked_urls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t done = 0;
    size_t search = 0;
    while (true) {
        size_t sep = text.find("://", search);
        if (sep == std::string_view::npos) break;
        size_t scheme = sep;
        while (scheme > done && is_scheme_char(static_cast<unsigned char>(text[scheme - 1]))) --scheme;
        while (scheme < sep && !is_letter(static_cast<unsigned char>(text[scheme]))) ++scheme;
        if (scheme == sep) {  // "://" without a scheme before it: plain text
            search = sep + 3;
            continue;
        }
        size_t end = sep + 3;
        while (end < text.size() && !ends_url(static_cast<unsigned char>(text[end]))) ++end;
        out.append(text.substr(done, sep + 3 - done));
        mask_url_rest(out, text.substr(sep + 3, end - sep - 3));
        done = search = end;
    }
    out.append(text.substr(done));
    return out;
}

// The JSON string body of `secret` (json.dumps without the quotes), ASCII-only or not.
nb::object json_form(nb::handle secret, bool ensure_ascii) {
    nb::object quoted = call_kw(mod_attr<"json", "dumps">(), {secret}, {{id<"ensure_ascii">(), nb::bool_(ensure_ascii)}});
    return checked(PyUnicode_Substring(quoted.ptr(), 1, PyUnicode_GET_LENGTH(quoted.ptr()) - 1));
}

// Whether JSON writes `secret` as it is (printable ASCII without quote or backslash).
bool json_writes_as_is(nb::handle secret) {
    if (!PyUnicode_IS_ASCII(secret.ptr())) return false;
    const auto* c = static_cast<const unsigned char*>(PyUnicode_DATA(secret.ptr()));
    for (Py_ssize_t i = 0, n = PyUnicode_GET_LENGTH(secret.ptr()); i < n; ++i)
        if (c[i] < 0x20 || c[i] == '"' || c[i] == '\\' || c[i] == 0x7f) return false;
    return true;
}

// The variable's value as os.environ holds it (undecodable bytes surrogate-escaped), or an invalid
// object. Read from the process environment itself, which os.environ writes through (putenv and
// unsetenv, under the GIL as this read is): this runs for every log line and tool answer, and
// os.environ's own lookup costs a Python mapping call per name.
nb::object environment_value(const char* name) {
    const char* raw = std::getenv(name);
    if (!raw) return nb::object();
    return checked(PyUnicode_DecodeFSDefault(raw));
}

}  // namespace

std::span<const char* const> secret_settings() { return kSecretSettings; }

nb::object without_secrets(nb::handle text) {
    nb::object out = nb::borrow(text);
    nb::handle mask = id<"[redacted]">();
    for (const char* name : kSecretSettings) {
        nb::object value = environment_value(name);
        if (!value.is_valid()) continue;
        nb::object secret = call_method(value, id<"strip">());
        if (PyUnicode_GET_LENGTH(secret.ptr()) < kShortestSecret) continue;
        out = call_method(out, id<"replace">(), secret, mask);
        if (json_writes_as_is(secret)) continue;
        for (bool ascii : {false, true}) {
            nb::object form = json_form(secret, ascii);
            if (!form.equal(secret)) out = call_method(out, id<"replace">(), form, mask);
        }
    }
    return out;
}

nb::object without_url_secrets(nb::handle text) {
    const Py_ssize_t at = PyUnicode_Find(text.ptr(), id<"://">().ptr(), 0, PyUnicode_GET_LENGTH(text.ptr()), 1);
    if (at == -2) throw nb::python_error();
    if (at < 0) return nb::borrow(text);
    // Lone surrogates travel through UTF-8 as themselves and come back unchanged.
    nb::object raw = checked(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass"));
    const std::string_view utf8(PyBytes_AS_STRING(raw.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(raw.ptr())));
    std::string masked = masked_urls(utf8);
    if (masked == utf8) return nb::borrow(text);
    return checked(PyUnicode_DecodeUTF8(masked.data(), static_cast<Py_ssize_t>(masked.size()), "surrogatepass"));
}

}  // namespace cx
