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

// The one URL setting that is a capability URL: its path and query carry its key.
constexpr const char* kWebhookUrlSetting = "ESCALATION_WEBHOOK_URL";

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

using RestWriter = void (*)(std::string&, std::string_view);
std::string masked_urls(std::string_view text, RestWriter write_rest);

// A URL's host and path: a URL written inside the path ("https://gw.example/fetch/https://u:pw@in.example/")
// is shown the same way as the outer one.
void append_path(std::string& out, std::string_view host_and_path, RestWriter write_rest) {
    if (host_and_path.find("://") == std::string_view::npos) out.append(host_and_path);
    else out.append(masked_urls(host_and_path, write_rest));
}

// One URL, from just after "://" to its end, shown bare: no user-info, query or fragment.
void bare_url_rest(std::string& out, std::string_view rest) {
    size_t authority_end = rest.find_first_of("/?#");
    if (authority_end == std::string_view::npos) authority_end = rest.size();
    size_t at = rest.substr(0, authority_end).rfind('@');
    size_t host = at == std::string_view::npos ? 0 : at + 1;
    size_t query = rest.find_first_of("?#", host);
    append_path(out, rest.substr(host, query == std::string_view::npos ? std::string_view::npos : query - host),
                &bare_url_rest);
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
        append_path(out, rest.substr(host), &mask_url_rest);
        return;
    }
    append_path(out, rest.substr(host, query - host), &mask_url_rest);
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

bool is_token_char(Py_UCS4 c) { return Py_UNICODE_ISALNUM(c); }

// `text` with each occurrence of `form` that is a whole token replaced by `mask`: an occurrence
// whose first (last) character is a letter or digit counts only when no letter or digit stands
// right before (after) it, so a short secret ("2026") never cuts into a longer word or number
// ("ESC-20261217-..."). `text` itself when nothing is replaced.
nb::object replace_whole(nb::handle text, nb::handle form, nb::handle mask) {
    PyObject* t = text.ptr();
    const Py_ssize_t n = PyUnicode_GET_LENGTH(t), m = PyUnicode_GET_LENGTH(form.ptr());
    if (m == 0 || m > n) return nb::borrow(text);
    Py_ssize_t at = PyUnicode_Find(t, form.ptr(), 0, n, 1);
    if (at == -2) throw nb::python_error();
    if (at < 0) return nb::borrow(text);
    const bool word_start = is_token_char(PyUnicode_READ_CHAR(form.ptr(), 0));
    const bool word_end = is_token_char(PyUnicode_READ_CHAR(form.ptr(), m - 1));
    const int kind = PyUnicode_KIND(t);
    const void* data = PyUnicode_DATA(t);
    nb::list pieces;
    Py_ssize_t done = 0;
    while (at >= 0) {
        const bool whole = !(word_start && at > 0 && is_token_char(PyUnicode_READ(kind, data, at - 1))) &&
                           !(word_end && at + m < n && is_token_char(PyUnicode_READ(kind, data, at + m)));
        Py_ssize_t next = at + 1;
        if (whole) {
            if (at > done) pieces.append(checked(PyUnicode_Substring(t, done, at)));
            pieces.append(mask);
            done = next = at + m;
        }
        if (next + m > n) break;
        at = PyUnicode_Find(t, form.ptr(), next, n, 1);
        if (at == -2) throw nb::python_error();
    }
    if (done == 0) return nb::borrow(text);
    if (done < n) pieces.append(checked(PyUnicode_Substring(t, done, n)));
    return checked(PyUnicode_Join(nb::str("").ptr(), pieces.ptr()));
}

// A secret's text, trimmed: read as the exact str it holds, so a str subclass's own methods (which
// may return anything) never decide what is masked.
nb::object trimmed_text(nb::handle value) {
    nb::object exact = checked(PyUnicode_FromObject(value.ptr()));
    return call_method(exact, id<"strip">());
}

// `out` with `secret` (trimmed) replaced in its plain and JSON forms.
void mask_value(nb::object& out, nb::handle value) {
    nb::object secret = trimmed_text(value);
    if (PyUnicode_GET_LENGTH(secret.ptr()) < kShortestSecret) return;
    nb::handle mask = id<"[redacted]">();
    out = replace_whole(out, secret, mask);
    if (json_writes_as_is(secret)) return;
    for (bool ascii : {false, true}) {
        nb::object form = json_form(secret, ascii);
        if (!form.equal(secret)) out = replace_whole(out, form, mask);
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

// Whether a part of a URL's path or query reads as a token (a webhook's key in its path,
// "/services/T0A1/B0C2/x8Yq..."), not as a word of the route ("notify", "v1", "escalations"):
// long, or letters mixed with digits.
bool token_like(std::string_view part) {
    if (part.size() >= 16) return true;
    if (part.size() < 8) return false;
    bool letter = false, digit = false;
    for (unsigned char c : part) {
        letter = letter || is_letter(c);
        digit = digit || (c >= '0' && c <= '9');
    }
    return letter && digit;
}

// The token-like parts of `piece` ("a/b/c", "k=v&k2=v2"), as written and decoded.
void add_tokens(std::vector<std::string>& forms, std::string_view piece, const char* separators, bool values_only) {
    size_t start = 0;
    while (start <= piece.size()) {
        size_t end = piece.find_first_of(separators, start);
        if (end == std::string_view::npos) end = piece.size();
        std::string_view part = piece.substr(start, end - start);
        if (values_only) {
            const size_t eq = part.find('=');
            part = eq == std::string_view::npos ? part : part.substr(eq + 1);
        }
        if (token_like(part)) {
            forms.emplace_back(part);
            forms.push_back(percent_decoded(part));
        }
        start = end + 1;
    }
}

// The forms in which the credentials of `url` leave the process: the user-info as written, the
// user and the password as written and decoded (a key is often written as the user, with an
// empty password: "https://KEY:@host"), the value of the Basic authorization header, and, for a
// capability URL (a webhook, which carries its key in its path or query), the token-like parts of
// the path and query; the same for a URL written inside this one's path. An API's base URL keeps
// its path as text: a route or a deployment name ("gpt-4o-mini-2024-07-18") is no secret.
void add_url_forms(std::vector<std::string>& forms, std::string_view url, bool capability, int depth = 0) {
    const size_t sep = url.find("://");
    if (sep == std::string_view::npos || depth > 8) return;
    std::string_view rest = url.substr(sep + 3);
    const size_t authority_end = std::min(rest.find_first_of("/?#"), rest.size());
    std::string_view authority = rest.substr(0, authority_end);
    const size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
        std::string_view userinfo = authority.substr(0, at);
        const size_t colon = userinfo.find(':');
        std::string_view user = userinfo.substr(0, colon);
        std::string_view password = colon == std::string_view::npos ? std::string_view() : userinfo.substr(colon + 1);
        forms.emplace_back(userinfo);
        if (password.empty() || token_like(user)) {  // a user name alone ("admin") is no secret
            forms.emplace_back(user);
            forms.push_back(percent_decoded(user));
        }
        forms.emplace_back(password);
        forms.push_back(percent_decoded(password));
        forms.push_back(base64(percent_decoded(user) + ":" + percent_decoded(password)));
    }
    std::string_view tail = rest.substr(authority_end);
    const size_t query = tail.find_first_of("?#");
    std::string_view path = tail.substr(0, query);
    if (const size_t inner = path.find("://"); inner != std::string_view::npos) {
        // "https://gw.example/fetch/https://user:pw@inner.example/x": the inner URL's own forms.
        size_t scheme = inner;
        while (scheme > 0 && is_scheme_char(static_cast<unsigned char>(path[scheme - 1]))) --scheme;
        add_url_forms(forms, path.substr(scheme), capability, depth + 1);
        path = path.substr(0, scheme);
    }
    if (!capability) return;
    add_tokens(forms, path, "/;,", false);
    if (query != std::string_view::npos) add_tokens(forms, tail.substr(query + 1), "&;#", true);
}

std::vector<std::string> url_forms(std::string_view url, bool capability) {
    std::vector<std::string> forms;
    add_url_forms(forms, url, capability);
    return forms;
}

// The process's list of secret values given through the API (corvexa._core._secret_values).
nb::handle registered_values() {
    static PyObject* list = nullptr;
    return kept(list, [] { return attr(mod<"corvexa._core">(), id<"_secret_values">()).release().ptr(); });
}

void register_value(nb::handle value) {
    if (!PyUnicode_Check(value.ptr())) return;
    nb::object secret = trimmed_text(value);
    if (PyUnicode_GET_LENGTH(secret.ptr()) == 0) return;
    nb::handle values = registered_values();
    const int known = PySequence_Contains(values.ptr(), secret.ptr());
    if (known < 0) throw nb::python_error();
    if (!known && PyList_Append(values.ptr(), secret.ptr()) < 0) throw nb::python_error();
}

// The secret forms of a URL setting's value, computed once per value (this runs for every log
// line and tool answer): a tuple of str, kept in corvexa._core._url_forms.
nb::object forms_of_url_value(std::string_view raw, bool capability) {
    static PyObject* cache = nullptr;
    nb::handle forms_by_value =
        kept(cache, [] { return attr(mod<"corvexa._core">(), id<"_url_forms">()).release().ptr(); });
    nb::object key = nb::make_tuple(
        checked(PyUnicode_DecodeFSDefaultAndSize(raw.data(), static_cast<Py_ssize_t>(raw.size()))), nb::bool_(capability));
    PyObject* hit = PyDict_GetItemWithError(forms_by_value.ptr(), key.ptr());
    if (hit) return nb::borrow(hit);
    if (PyErr_Occurred()) throw nb::python_error();
    nb::list made;
    for (const std::string& form : url_forms(trim(raw), capability))
        made.append(checked(PyUnicode_DecodeFSDefaultAndSize(form.data(), static_cast<Py_ssize_t>(form.size()))));
    nb::object forms = checked(PyList_AsTuple(made.ptr()));
    if (PyDict_GET_SIZE(forms_by_value.ptr()) > 64) PyDict_Clear(forms_by_value.ptr());  // values rotated many times
    if (PyDict_SetItem(forms_by_value.ptr(), key.ptr(), forms.ptr()) < 0) throw nb::python_error();
    return forms;
}

void mask_url_forms(nb::object& out, std::string_view raw, bool capability) {
    nb::object forms = forms_of_url_value(raw, capability);
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(forms.ptr()); ++i) mask_value(out, PyTuple_GET_ITEM(forms.ptr(), i));
}

void mask_url_credentials(nb::object& out, const char* name) {
    const char* raw = std::getenv(name);
    if (!raw || !*raw) return;
    mask_url_forms(out, raw, std::strcmp(name, kWebhookUrlSetting) == 0);
}

// The settings object's keys and URLs as they are now: a host may assign them at run time
// (get_config().custom_api_key = ...), not only through rotate_credentials. Read only when the
// settings module is loaded and its object made.
void mask_settings_object(nb::object& out) {
    nb::object module = nb::steal(PyImport_GetModule(id<"corvexa.config.settings">().ptr()));
    if (!module.is_valid()) {
        if (PyErr_Occurred()) throw nb::python_error();
        return;
    }
    nb::object settings = attr_opt(module, id<"_settings">());
    if (!settings.is_valid() || settings.is_none()) return;
    for (nb::handle field : {id<"openai_api_key">(), id<"azure_api_key">(), id<"custom_api_key">(),
                             id<"application_insights_connection_string">()}) {
        nb::object value = attr_opt(settings, field);
        if (value.is_valid() && PyUnicode_Check(value.ptr())) mask_value(out, value);
    }
    for (nb::handle field : {id<"custom_base_url">(), id<"azure_api_endpoint">()}) {
        nb::object value = attr_opt(settings, field);
        if (!value.is_valid() || !PyUnicode_Check(value.ptr()) || !PyUnicode_GET_LENGTH(value.ptr())) continue;
        nb::object raw = checked(PyUnicode_AsEncodedString(value.ptr(), "utf-8", "surrogatepass"));
        mask_url_forms(out, std::string_view(PyBytes_AS_STRING(raw.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(raw.ptr()))),
                       false);
    }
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
    mask_settings_object(out);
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
    // Values given through the API (a rotated key, a provider's own key or URL).
    nb::object given = checked(PySequence_List(registered_values().ptr()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(given.ptr()); ++i) mask_value(out, PyList_GET_ITEM(given.ptr(), i));
    return out;
}

void add_secret_value(nb::handle value) { register_value(value); }

void add_secret_url(nb::handle url) {
    if (!PyUnicode_Check(url.ptr())) return;
    nb::object raw = checked(PyUnicode_AsEncodedString(url.ptr(), "utf-8", "surrogatepass"));
    const std::string text = trim(std::string_view(PyBytes_AS_STRING(raw.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(raw.ptr()))));
    for (const std::string& form : url_forms(text, false))
        register_value(checked(PyUnicode_DecodeUTF8(form.data(), static_cast<Py_ssize_t>(form.size()), "surrogateescape")));
}

void warn_short_secrets() {
    nb::object warned = attr(mod<"corvexa._core">(), id<"_short_secrets_warned">());
    auto check = [&](nb::handle name, nb::handle value) {
        if (!value.is_valid() || !PyUnicode_Check(value.ptr())) return;
        const Py_ssize_t n = PyUnicode_GET_LENGTH(trimmed_text(value).ptr());
        if (n == 0 || n >= kShortestSecret) return;
        const int seen = PySet_Contains(warned.ptr(), name.ptr());
        if (seen < 0) throw nb::python_error();
        if (seen) return;
        if (PySet_Add(warned.ptr(), name.ptr()) < 0) throw nb::python_error();
        log(logger("corvexa.secrets"), WARNING,
            "%s is shorter than %d characters: too short to mask safely, its value is shown in log lines and "
            "tool answers; set a longer secret",
            name, nb::int_(kShortestSecret));
    };
    for (const char* name : kSecretSettings) check(nb::str(name), environment_value(name));
    nb::object added = checked(PySequence_List(attr(mod<"corvexa._core">(), id<"_secret_settings">()).ptr()));
    for (nb::handle name : added) check(name, PyUnicode_Check(name.ptr()) ? env_text(name) : nb::object());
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
