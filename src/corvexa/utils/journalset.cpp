// Process log configuration: one handler on the root logger writing to standard error, as
// plain text lines or as one JSON object per line for log collectors; either way one record is
// one line, whatever text it quotes.
#include "cx/api.hpp"
#include "cx/init.hpp"
#include "cx/module.hpp"
#include "cx/py.hpp"
#include "cx/secrets.hpp"

#include <string>
#include <utility>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

using cx::id;

constexpr const char* kHandlerAttr = "_corvexa_logging";
constexpr const char* kTextFormat = "%(asctime)s %(levelname)s %(name)s: %(message)s";

// Trimmed and case-folded the way Python's str.strip/lower/upper do it, so Unicode blanks and
// letters like the dotless i count as they would for a Python host.
nb::object env_normalised(const char* name, const char* fallback, nb::handle fold) {
    nb::object raw = cx::env_text(name);
    if (raw.is_none()) raw = nb::str(fallback);
    return cx::call_method(cx::call_method(raw, id<"strip">()), fold);
}

// Only the standard level names count; anything else (empty included) means INFO.
int level_from_name(nb::handle name) {
    static constexpr std::pair<const char*, int> kLevels[] = {
        {"CRITICAL", 50}, {"FATAL", 50}, {"ERROR", 40}, {"WARNING", 30},
        {"WARN", 30},     {"INFO", 20},  {"DEBUG", 10}, {"NOTSET", 0}};
    for (const auto& [level_name, level] : kLevels)
        if (name.equal(nb::str(level_name))) return level;
    return 20;
}

// Characters a reader takes as a line break or a terminal control: the C0 and C1 controls,
// DEL, and the Unicode line and paragraph separators (str.splitlines breaks at U+0085, U+2028
// and U+2029; a terminal acts on ESC and CSI, U+009B).
bool is_control(Py_UCS4 c) { return c < 0x20 || (c >= 0x7f && c < 0xa0) || c == 0x2028 || c == 0x2029; }

void push_hex(std::u32string& out, Py_UCS4 c, int digits) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out.push_back(static_cast<char32_t>(kHex[(c >> shift) & 15]));
}

// `text` with each character that `escapes` picks written by `write`; the same object when
// there is none.
template <class Picks, class Write>
nb::object escaped(nb::handle text, Picks escapes, Write write) {
    PyObject* s = text.ptr();
    const int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    Py_ssize_t i = 0;
    while (i < n && !escapes(PyUnicode_READ(kind, data, i))) ++i;
    if (i == n) return nb::borrow(text);
    std::u32string out;
    out.reserve(static_cast<size_t>(n) + 16);
    for (Py_ssize_t j = 0; j < n; ++j) {
        const Py_UCS4 c = PyUnicode_READ(kind, data, j);
        if (escapes(c)) write(out, c);
        else out.push_back(c);
    }
    return cx::checked(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(), static_cast<Py_ssize_t>(out.size())));
}

// Control characters as escapes (\n, \r, \t, \xNN, \u2028): a record's text holds what users
// wrote (a search question, a name), and a raw line break or terminal escape in it would write
// lines that look like other records. `keep_line_breaks` is for tracebacks, whose lines are
// their form.
nb::object escape_controls(nb::handle text, bool keep_line_breaks) {
    if (!PyUnicode_Check(text.ptr())) return nb::borrow(text);  // joining it raises str.join's TypeError
    return escaped(
        text, [&](Py_UCS4 c) { return is_control(c) && !(keep_line_breaks && c == '\n'); },
        [](std::u32string& out, Py_UCS4 c) {
            out.push_back(U'\\');
            if (c == '\n') out.push_back(U'n');
            else if (c == '\r') out.push_back(U'r');
            else if (c == '\t') out.push_back(U't');
            else if (c < 0x100) {
                out.push_back(U'x');
                push_hex(out, c, 2);
            } else {
                out.push_back(U'u');
                push_hex(out, c, 4);
            }
        });
}

// A JSON text with the characters JSON leaves raw but readers break lines at or act on
// (DEL, C1, U+2028, U+2029) written as \\uXXXX; outside strings a JSON text holds none.
nb::object escape_json_line_breaks(nb::handle json_text) {
    return escaped(
        json_text, [](Py_UCS4 c) { return c >= 0x7f && is_control(c); },
        [](std::u32string& out, Py_UCS4 c) {
            out.push_back(U'\\');
            out.push_back(U'u');
            push_hex(out, c, 4);
        });
}

nb::object json_format(nb::object self, nb::object record) {
    nb::handle utc = cx::mod_attr<"datetime", "timezone">();
    nb::object ts = cx::call_method_kw(cx::mod_attr<"datetime", "datetime">(), id<"fromtimestamp">(),
                                       {cx::attr(record, id<"created">())},
                                       {{id<"tz">(), cx::attr(utc, id<"utc">())}});

    nb::dict line;
    line["ts"] = cx::call_method(ts, id<"isoformat">());
    line["level"] = cx::attr(record, id<"levelname">());
    line["logger"] = cx::attr(record, id<"name">());
    line["msg"] = cx::call_method(record, id<"getMessage">());
    // The library's own records carry their traceback as (masked) text only.
    nb::object exc_text = cx::attr_or(record, id<"exc_text">(), nb::none());
    nb::object exc_info = cx::attr(record, id<"exc_info">());
    if (cx::truthy(exc_text))
        line["exception"] = exc_text;
    else if (cx::truthy(exc_info) && !exc_info[1].is_none())
        line["exception"] = cx::call_method(self, id<"formatException">(), exc_info);
    // Default separators are ", " and ": ". JSON escapes the C0 controls itself; the line breaks
    // and terminal controls it writes as they are (C1, U+2028, U+2029) are escaped here, so one
    // record is one line for every reader.
    return escape_json_line_breaks(
        cx::call_kw(cx::attr(cx::mod<"json">(), id<"dumps">()), {line}, {{id<"ensure_ascii">(), nb::bool_(false)}}));
}

// logging.Formatter.format, with the record's line escaped and its traceback and stack kept to
// their own lines.
nb::object text_format(nb::object self, nb::object record) {
    cx::set_attr(record, id<"message">(), cx::call_method(record, id<"getMessage">()));
    if (cx::truthy(cx::call_method(self, id<"usesTime">())))
        cx::set_attr(record, id<"asctime">(),
                     cx::call_method(self, id<"formatTime">(), record, cx::attr(self, id<"datefmt">())));
    nb::object line = escape_controls(cx::call_method(self, id<"formatMessage">(), record), false);
    nb::list parts;
    parts.append(line);
    nb::object exc_info = cx::attr(record, id<"exc_info">());
    if (cx::truthy(exc_info) && !cx::truthy(cx::attr(record, id<"exc_text">())))
        cx::set_attr(record, id<"exc_text">(), cx::call_method(self, id<"formatException">(), exc_info));
    nb::object exc_text = cx::attr(record, id<"exc_text">());
    if (cx::truthy(exc_text)) parts.append(escape_controls(exc_text, true));
    nb::object stack_info = cx::attr(record, id<"stack_info">());
    if (cx::truthy(stack_info)) parts.append(escape_controls(cx::call_method(self, id<"formatStack">(), stack_info), true));
    return PyList_GET_SIZE(parts.ptr()) == 1 ? line : cx::join("\n", parts);
}

// Every line the handler writes, whoever logged it (the HTTP client library logs full URLs at
// INFO), without URL credentials, query or fragment values, or the values of secret settings.
nb::object masked(nb::handle text) { return cx::without_secrets(cx::without_url_secrets(text)); }

nb::object mask_secrets(nb::object text) {
    cx::check_str(text, "text");
    return masked(text);
}

nb::object masked_format(nb::object self, nb::object record) {
    nb::object line = cx::call(cx::attr(cx::mod_attr<"logging", "Handler">(), id<"format">()), self, record);
    return PyUnicode_Check(line.ptr()) ? masked(line) : line;
}

void configure_logging() {
    nb::object format = env_normalised("CORVEXA_LOG_FORMAT", "text", id<"lower">());
    nb::object level_name = env_normalised("CORVEXA_LOG_LEVEL", "INFO", id<"upper">());

    nb::handle logging = cx::mod<"logging">();
    nb::object root = cx::call_method(logging, id<"getLogger">());
    for (nb::handle h : cx::attr(root, id<"handlers">())) {
        nb::object marked = cx::attr_opt(h, id<"_corvexa_logging">());
        if (marked.is_valid() && cx::truthy(marked)) return;
    }

    nb::object handler = cx::call(cx::attr(cx::here::module(), id<"MaskingStreamHandler">()));
    nb::object formatter;
    if (format.equal(nb::str("json")))
        formatter = cx::call(cx::attr(cx::here::module(), id<"JSONFormatter">()));
    else
        formatter = cx::call(cx::attr(cx::here::module(), id<"TextFormatter">()), nb::str(kTextFormat));
    cx::call_method(handler, id<"setFormatter">(), formatter);
    cx::set_attr(handler, id<"_corvexa_logging">(), nb::bool_(true));
    cx::call_method(root, id<"addHandler">(), handler);
    cx::call_method(root, id<"setLevel">(), nb::int_(level_from_name(level_name)));
    cx::warn_short_secrets();
}

}  // namespace

CX_MODULE_INIT(journalset, m) {
    m.doc() = "Log configuration for host processes: text or JSON lines on standard error, secrets masked.";
    m.attr("_HANDLER_ATTR") = kHandlerAttr;

    nb::dict ns;
    ns["__doc__"] = "Formats a record as one JSON object on one line: ts, level, logger, msg and, "
                    "when the record carries an exception, its traceback.";
    nb::object cls = cx::make_class(cx::here::name, "JSONFormatter",
                                    nb::make_tuple(cx::attr(cx::mod<"logging">(), id<"Formatter">())), ns);
    cx::add_method(cls, "format",
                   nb::cpp_function(&json_format, nb::name("format"), "self"_a, "record"_a,
                                    "The JSON text of one record, without the line break."));
    m.attr("JSONFormatter") = cls;

    nb::dict text_ns;
    text_ns["__doc__"] = "logging.Formatter whose lines show the control characters of a record (line breaks, "
                         "terminal escapes) as escapes, so that one record is one line; a traceback keeps its "
                         "own lines.";
    nb::object text_cls = cx::make_class(cx::here::name, "TextFormatter",
                                         nb::make_tuple(cx::attr(cx::mod<"logging">(), id<"Formatter">())), text_ns);
    cx::add_method(text_cls, "format",
                   nb::cpp_function(&text_format, nb::name("format"), "self"_a, "record"_a,
                                    "The formatted text of one record, its control characters escaped."));
    m.attr("TextFormatter") = text_cls;

    nb::dict handler_ns;
    handler_ns["__doc__"] =
        "A StreamHandler whose lines show URLs without credentials, query or fragment values, and the "
        "values of the library's secret settings as [redacted], whoever logged them.";
    nb::object handler = cx::make_class(cx::here::name, "MaskingStreamHandler",
                                        nb::make_tuple(cx::attr(cx::mod<"logging">(), id<"StreamHandler">())),
                                        handler_ns);
    cx::add_method(handler, "format",
                   nb::cpp_function(&masked_format, nb::name("format"), "self"_a, "record"_a,
                                    "The formatter's text for the record, secrets masked."));
    m.attr("MaskingStreamHandler") = handler;
    m.def("mask_secrets", &mask_secrets, "text"_a.none(), nb::sig("def mask_secrets(text: str) -> str"),
          "The text as the installed handler writes it: every URL without credentials and with its query and "
          "fragment values as ***, and every secret value of the process (the secret settings such as "
          "ROUTER_SECRET, CORVEXA_TYPED_API_KEY, ESCALATION_WEBHOOK_SECRET, the back-end keys and SMTP_PASSWORD; "
          "keys given through rotate_credentials or ProviderConfig; the credentials of the URL settings) as "
          "[redacted], each only as a whole token. For hosts that format other libraries' log lines; the "
          "library's own records are masked already.");

    m.def("configure_logging", &configure_logging,
          "Routes the library's logs to standard error once per process: CORVEXA_LOG_FORMAT picks "
          "\"text\" (default) or \"json\" lines, CORVEXA_LOG_LEVEL the root level (default INFO). "
          "Later calls change nothing while the installed handler is in place.");
}
