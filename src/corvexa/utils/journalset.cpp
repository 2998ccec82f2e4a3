// Process log configuration: one handler on the root logger writing to standard error, as
// plain text lines or as one JSON object per line for log collectors.
#include "cx/api.hpp"
#include "cx/init.hpp"
#include "cx/module.hpp"
#include "cx/py.hpp"
#include "cx/secrets.hpp"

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
    nb::object exc_info = cx::attr(record, id<"exc_info">());
    if (cx::truthy(exc_info) && !exc_info[1].is_none())
        line["exception"] = cx::call_method(self, id<"formatException">(), exc_info);
    // Default separators are ", " and ": "; control characters stay escaped, so one line per record.
    return cx::call_kw(cx::attr(cx::mod<"json">(), id<"dumps">()), {line}, {{id<"ensure_ascii">(), nb::bool_(false)}});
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
        formatter = cx::call_method(logging, id<"Formatter">(), nb::str(kTextFormat));
    cx::call_method(handler, id<"setFormatter">(), formatter);
    cx::set_attr(handler, id<"_corvexa_logging">(), nb::bool_(true));
    cx::call_method(root, id<"addHandler">(), handler);
    cx::call_method(root, id<"setLevel">(), nb::int_(level_from_name(level_name)));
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
          "fragment values as ***, and the values of the library's secret settings (ROUTER_SECRET, "
          "CORVEXA_TYPED_API_KEY, ESCALATION_WEBHOOK_SECRET, the back-end keys, SMTP_PASSWORD, ...) as "
          "[redacted]. For hosts that format their own log lines.");

    m.def("configure_logging", &configure_logging,
          "Routes the library's logs to standard error once per process: CORVEXA_LOG_FORMAT picks "
          "\"text\" (default) or \"json\" lines, CORVEXA_LOG_LEVEL the root level (default INFO). "
          "Later calls change nothing while the installed handler is in place.");
}
