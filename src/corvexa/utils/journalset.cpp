// Process log configuration: one handler on the root logger writing to standard error, as
// plain text lines or as one JSON object per line for log collectors.
#include "cx/py.hpp"

#include <utility>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

constexpr const char* kModule = "corvexa.utils.journalset";
constexpr const char* kHandlerAttr = "_corvexa_logging";
constexpr const char* kTextFormat = "%(asctime)s %(levelname)s %(name)s: %(message)s";

// Trimmed and case-folded the way Python's str.strip/lower/upper do it, so Unicode blanks and
// letters like the dotless i count as they would for a Python host.
nb::object env_normalised(const char* name, const char* fallback, const char* fold) {
    nb::object raw = cx::env_text(name);
    if (raw.is_none()) raw = nb::str(fallback);
    return raw.attr("strip")().attr(fold)();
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
    nb::object datetime = cx::import("datetime");
    nb::object utc = datetime.attr("timezone").attr("utc");
    nb::object ts = datetime.attr("datetime").attr("fromtimestamp")(record.attr("created"), "tz"_a = utc);

    nb::dict line;
    line["ts"] = ts.attr("isoformat")();
    line["level"] = record.attr("levelname");
    line["logger"] = record.attr("name");
    line["msg"] = record.attr("getMessage")();
    nb::object exc_info = record.attr("exc_info");
    if (cx::truthy(exc_info) && !exc_info[1].is_none())
        line["exception"] = self.attr("formatException")(exc_info);
    // Default separators are ", " and ": "; control characters stay escaped, so one line per record.
    return cx::import("json").attr("dumps")(line, "ensure_ascii"_a = false);
}

void configure_logging() {
    nb::object format = env_normalised("CORVEXA_LOG_FORMAT", "text", "lower");
    nb::object level_name = env_normalised("CORVEXA_LOG_LEVEL", "INFO", "upper");

    nb::object logging = cx::import("logging");
    nb::object root = logging.attr("getLogger")();
    for (nb::handle h : root.attr("handlers")) {
        if (cx::truthy(cx::getattr_or(h, kHandlerAttr, nb::bool_(false)))) return;
    }

    nb::object handler = logging.attr("StreamHandler")();
    nb::object formatter;
    if (format.equal(nb::str("json")))
        formatter = cx::import(kModule).attr("JSONFormatter")();
    else
        formatter = logging.attr("Formatter")(kTextFormat);
    handler.attr("setFormatter")(formatter);
    nb::setattr(handler, kHandlerAttr, nb::bool_(true));
    root.attr("addHandler")(handler);
    root.attr("setLevel")(level_from_name(level_name));
}

}  // namespace

NB_MODULE(journalset, m) {
    m.doc() = "Log configuration for host processes: text or JSON lines on standard error.";
    m.attr("_HANDLER_ATTR") = kHandlerAttr;

    nb::object logging = cx::import("logging");
    nb::dict ns;
    ns["__module__"] = kModule;
    ns["__qualname__"] = "JSONFormatter";
    ns["__doc__"] = "Formats a record as one JSON object on one line: ts, level, logger, msg and, "
                    "when the record carries an exception, its traceback.";
    nb::object cls = cx::type_object(&PyType_Type)("JSONFormatter", nb::make_tuple(logging.attr("Formatter")), ns);
    cx::add_method(cls, "format",
                   nb::cpp_function(&json_format, nb::name("format"), "self"_a, "record"_a,
                                    "The JSON text of one record, without the line break."));
    m.attr("JSONFormatter") = cls;

    m.def("configure_logging", &configure_logging,
          "Routes the library's logs to standard error once per process: CORVEXA_LOG_FORMAT picks "
          "\"text\" (default) or \"json\" lines, CORVEXA_LOG_LEVEL the root level (default INFO). "
          "Later calls change nothing while the installed handler is in place.");
}
