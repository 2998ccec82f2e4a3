#include "cx/secrets.hpp"

#include "cx/api.hpp"
#include "cx/py.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace cx {
namespace {

constexpr const char* kSecretSettings[] = {
    "ROUTER_SECRET",  "CORVEXA_TYPED_API_KEY", "DOZIVIRE_API_KEY", "ESCALATION_WEBHOOK_SECRET",
    "OPENAI_API_KEY", "AZURE_API_KEY",         "CUSTOM_API_KEY",   "SMTP_PASSWORD",
    "KESTOVA_TRACER_TOKEN",
};

// Settings holding a URL the library sends requests to: credentials written into one travel with
// each request (an HTTP client turns them into a Basic authorization header).
constexpr const char* kUrlSettings[] = {
    "ROUTER_URL", "ESCALATION_WEBHOOK_URL", "CUSTOM_BASE_URL", "AZURE_API_ENDPOINT", "CORVEXA_TYPED_ENDPOINT",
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

// One URL, from just after "://" to its end, shown bare: no user-info, query or fragment.
void bare_url_rest(std::string& out, std::string_view rest) {
    size_t authority_end = rest.find_first_of("/?#");
    if (authority_end == std::string_view::npos) authority_end = rest.size();
    size_t at = rest.substr(0, authority_end).rfind('@');
    size_t host = at == std::string_view::npos ? 0 : at + 1;
    size_t query = rest.find_first_of("?#", host);
    out.append(rest.substr(host, query == std::string_view::npos ? std::string_view::npos : query - host));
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

using RestWriter = void (*)(std::string&, std::string_view);

std::string masked_urls(std::string_view text, RestWriter write_rest) {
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
        write_rest(out, text.substr(sep + 3, end - sep - 3));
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

// `out` with `secret` (trimmed) replaced in its plain and JSON forms.
void mask_value(nb::object& out, nb::handle value) {
    nb::object secret = call_method(value, id<"strip">());
    if (PyUnicode_GET_LENGTH(secret.ptr()) < kShortestSecret) return;
    nb::handle mask = id<"[redacted]">();
    out = call_method(out, id<"replace">(), secret, mask);
    if (json_writes_as_is(secret)) return;
    for (bool ascii : {false, true}) {
        nb::object form = json_form(secret, ascii);
        if (!form.equal(secret)) out = call_method(out, id<"replace">(), form, mask);
    }
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "%XX" escapes decoded, as the HTTP client decodes the user-info before it builds the header.
std::string percent_decoded(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        int hi = -1, lo = -1;
        if (s[i] == '%' && i + 2 < s.size() && (hi = hex_value(s[i + 1])) >= 0 && (lo = hex_value(s[i + 2])) >= 0) {
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

std::string base64(std::string_view data) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    for (size_t i = 0; i < data.size(); i += 3) {
        const size_t n = std::min<size_t>(3, data.size() - i);
        unsigned v = static_cast<unsigned char>(data[i]) << 16;
        if (n > 1) v |= static_cast<unsigned char>(data[i + 1]) << 8;
        if (n > 2) v |= static_cast<unsigned char>(data[i + 2]);
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(n > 1 ? kAlphabet[(v >> 6) & 63] : '=');
        out.push_back(n > 2 ? kAlphabet[v & 63] : '=');
    }
    return out;
}

// The forms in which the credentials of `url` leave the process: the user-info as written, the
// password as written and decoded, and the value of the Basic authorization header.
std::vector<std::string> credential_forms(std::string_view url) {
    std::vector<std::string> forms;
    const size_t sep = url.find("://");
    if (sep == std::string_view::npos) return forms;
    std::string_view rest = url.substr(sep + 3);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    const size_t at = authority.rfind('@');
    if (at == std::string_view::npos) return forms;
    std::string_view userinfo = authority.substr(0, at);
    const size_t colon = userinfo.find(':');
    std::string_view user = userinfo.substr(0, colon);
    std::string_view password = colon == std::string_view::npos ? std::string_view() : userinfo.substr(colon + 1);
    forms.emplace_back(userinfo);
    forms.emplace_back(password);
    forms.push_back(percent_decoded(password));
    forms.push_back(base64(percent_decoded(user) + ":" + percent_decoded(password)));
    return forms;
}

void mask_url_credentials(nb::object& out, const char* name) {
    const char* raw = std::getenv(name);
    if (!raw || !std::strchr(raw, '@')) return;
    for (const std::string& form : credential_forms(trim(raw)))
        mask_value(out, checked(PyUnicode_DecodeFSDefaultAndSize(form.data(), static_cast<Py_ssize_t>(form.size()))));
}

}  // namespace

std::span<const char* const> secret_settings() { return kSecretSettings; }

void add_secret_setting(nb::handle name) {
    check_str(name, "name");
    nb::object names = attr(mod<"corvexa._core">(), id<"_secret_settings">());
    int known = PySequence_Contains(names.ptr(), name.ptr());
    if (known < 0) throw nb::python_error();
    if (!known) call_method(names, id<"append">(), name);
}

nb::object without_secrets(nb::handle text) {
    nb::object out = nb::borrow(text);
    for (const char* name : kSecretSettings) {
        nb::object value = environment_value(name);
        if (value.is_valid()) mask_value(out, value);
    }
    for (const char* name : kUrlSettings) mask_url_credentials(out, name);
    // Variables named at run time (a copy: masking may run logging code that adds one).
    nb::object added = checked(PySequence_List(attr(mod<"corvexa._core">(), id<"_secret_settings">()).ptr()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(added.ptr()); ++i) {
        nb::object name = nb::borrow(PyList_GET_ITEM(added.ptr(), i));
        const char* utf8 = PyUnicode_Check(name.ptr()) ? PyUnicode_AsUTF8(name.ptr()) : nullptr;
        if (!utf8) {
            PyErr_Clear();
            continue;
        }
        nb::object value = environment_value(utf8);
        if (value.is_valid()) mask_value(out, value);
    }
    return out;
}

nb::object masked(nb::handle text) { return without_secrets(without_url_secrets(text)); }

void mask_urls_in_repr(nb::handle cls) {
    nb::object generated = attr(cls, id<"__repr__">());
    add_method(cls, "__repr__",
               nb::cpp_function([generated](nb::object self) { return without_url_secrets(call(generated, self)); },
                                nb::name("__repr__"), nb::arg("self"), nb::sig("def __repr__(self) -> str")));
}

namespace {

nb::object urls_rewritten(nb::handle text, RestWriter write_rest) {
    const Py_ssize_t at = PyUnicode_Find(text.ptr(), id<"://">().ptr(), 0, PyUnicode_GET_LENGTH(text.ptr()), 1);
    if (at == -2) throw nb::python_error();
    if (at < 0) return nb::borrow(text);
    // Lone surrogates travel through UTF-8 as themselves and come back unchanged.
    nb::object raw = checked(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass"));
    const std::string_view utf8(PyBytes_AS_STRING(raw.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(raw.ptr())));
    std::string masked = masked_urls(utf8, write_rest);
    if (masked == utf8) return nb::borrow(text);
    return checked(PyUnicode_DecodeUTF8(masked.data(), static_cast<Py_ssize_t>(masked.size()), "surrogatepass"));
}

}  // namespace

nb::object without_url_secrets(nb::handle text) { return urls_rewritten(text, &mask_url_rest); }

nb::object urls_shown_bare(nb::handle text) { return urls_rewritten(text, &bare_url_rest); }

}  // namespace cx
