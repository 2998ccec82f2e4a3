// Small helpers every module uses: errors, exact-type checks, logging, environment
// switches, Python-made records, JSON.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace cx {
namespace nb = nanobind;

// Sets a Python exception (printf-style message) and throws it as nb::python_error.
[[noreturn]] void raise(PyObject* type, const char* fmt, ...);

// Imports a module by dotted name (sys.modules makes repeats cheap).
nb::object import(const char* dotted);

// getattr(obj, name, default): only AttributeError gives the default; other errors propagate.
nb::object getattr_or(nb::handle obj, const char* name, nb::handle default_value);
// bool(obj), with Python's truth rules.
bool truthy(nb::handle obj);

// ----- C-API results and built-in objects ----------------------------------------------------
// Owns the new reference a C-API call returned; a null result throws the pending Python error.
nb::object checked(PyObject* result);
// A built-in type (&PyUnicode_Type, &PyList_Type, ...) as a Python object, e.g. for annotations.
nb::object type_object(PyTypeObject* type);

// ----- text --------------------------------------------------------------------------------
// Python string concatenation, left to right (`a + b + c`), with its own errors; nothing trimmed
// or escaped. One part comes back as it is, none gives "".
nb::object concat(std::initializer_list<nb::handle> parts);
// sep.join(parts), with str.join's own errors.
nb::str join(const char* sep, nb::handle parts);
// A str as UTF-8 for messages: a lone surrogate (an undecodable byte of a file name, half of a
// UTF-16 pair) is written as its backslash escape (\udcff), so every text converts.
std::string utf8(nb::handle text);

// ----- argument checks: exact built-in types, as declared ---------------------------------
// TypeError "<param> must be <expected>, not <given>" unless type(value) is exactly `type`.
void check_exact(nb::handle value, PyTypeObject* type, const char* param);
// The same, with None also accepted.
void check_exact_or_none(nb::handle value, PyTypeObject* type, const char* param);
inline void check_str(nb::handle v, const char* p) { check_exact(v, &PyUnicode_Type, p); }
inline void check_list(nb::handle v, const char* p) { check_exact(v, &PyList_Type, p); }
inline void check_dict(nb::handle v, const char* p) { check_exact(v, &PyDict_Type, p); }
// text.<name>() for a text whose type may override the method (a str subclass): what it returns
// is read as a str only when it is one; else TypeError "<param>.<name>() must return str, not
// <given>".
nb::object text_method(nb::handle text, nb::handle name, const char* param);
// Python's own name for a type, as shown in messages ("str", "MyList").
std::string py_type_name(nb::handle value);

// An optional count: None, an int, or another real number truncated as int() does; TypeError
// for anything else, ValueError for an infinity or NaN.
nb::object optional_int(nb::handle value, const char* param);

// ----- logging -----------------------------------------------------------------------------
// logging.getLogger(name); the logging module keeps it, so this is cheap to repeat.
nb::object logger(const char* name);
enum Level { DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40, CRITICAL = 50 };
bool log_enabled(nb::handle logger, int level);
void log_call(nb::handle logger, int level, const char* msg, nb::tuple args, nb::handle exc_info);
// printf-style message with separate arguments, formatted by logging when emitted.
template <class... Args>
void log(nb::handle lg, int level, const char* msg, Args&&... args) {
    if (!log_enabled(lg, level)) return;
    log_call(lg, level, msg, nb::make_tuple(std::forward<Args>(args)...), nb::handle());
}
// The same with a traceback: `exc` is the exception instance.
template <class... Args>
void log_exception(nb::handle lg, int level, nb::handle exc, const char* msg, Args&&... args) {
    if (!log_enabled(lg, level)) return;
    log_call(lg, level, msg, nb::make_tuple(std::forward<Args>(args)...), exc);
}

// ----- environment -------------------------------------------------------------------------
// os.environ[name] as the interpreter's text (undecodable bytes surrogate-escaped), or None.
nb::object env_text(const char* name);
// The same for a name given as Python text (os.environ's own errors for names it cannot hold).
nb::object env_text(nb::handle name);
// The same as UTF-8 bytes (surrogate escapes turned back into the original bytes), or nothing.
std::optional<std::string> env_get(const char* name);
// A boolean switch: trimmed, lower-cased value in "1", "true", "yes" (plus `extra` words).
bool env_flag(const char* name, std::initializer_list<std::string_view> extra = {});
std::string trim(std::string_view s);

// ----- scoped release ----------------------------------------------------------------------
// Calls `held.release()` when the scope ends (a lock or semaphore the caller acquired), keeping
// any pending Python error; a release that fails is reported as unraisable.
class ReleaseOnExit {
public:
    explicit ReleaseOnExit(nb::object held) : held_(std::move(held)) {}
    ~ReleaseOnExit();
    ReleaseOnExit(const ReleaseOnExit&) = delete;
    ReleaseOnExit& operator=(const ReleaseOnExit&) = delete;

private:
    nb::object held_;
};

// A threading lock held for a scope: acquired now (blocking), released when the scope ends.
// Its owner is recorded: during the interpreter's exit, a lock held by a thread the exit parked
// (cx/gil.hpp) raises instead of being waited on for ever.
class HeldLock : ReleaseOnExit {
public:
    explicit HeldLock(nb::object lock) : ReleaseOnExit(acquired(lock)), lock_(lock.ptr()) {}
    ~HeldLock();
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;

private:
    static nb::object acquired(nb::object lock);
    PyObject* lock_;  // kept alive by the base
};

// ----- Python-made records -----------------------------------------------------------------
struct Field {
    const char* name;
    nb::object type;             // annotation
    nb::object default_value{};  // unset: required
    bool default_factory = false;  // default_value is a zero-argument callable
    bool repr = true;              // false: left out of repr() (secrets end up in logs through it)
};
// A real dataclass with __module__/__qualname__ of the defining module.
nb::object make_dataclass(const char* module, const char* qualname, std::initializer_list<Field> fields,
                          bool frozen = false, nb::dict namespace_ = nb::dict(), const char* doc = nullptr);
// The same from a table of fields built at run time.
nb::object make_dataclass(const char* module, const char* qualname, std::span<const Field> fields,
                          bool frozen = false, nb::dict namespace_ = nb::dict(), const char* doc = nullptr);
// A class made as a `class` statement would make it: `types.new_class(name, bases)` (metaclass,
// __mro_entries__ of generic bases, __init_subclass__ all honoured) with `namespace_` as its body,
// and __module__/__qualname__ of the defining module. The name is the last part of `qualname`.
nb::object make_class(const char* module, const char* qualname, nb::tuple bases, nb::dict namespace_ = nb::dict());
// A typing.NamedTuple class with these (name, annotation) fields, documented, with
// __module__/__qualname__ of the defining module. Fields named in `unshown` (a secret) are left
// out of its repr() and str(), as a dataclass field with repr=False is.
nb::object make_named_tuple(const char* module, const char* name,
                            std::initializer_list<std::pair<const char*, nb::object>> fields, const char* doc,
                            std::initializer_list<const char*> unshown = {});
// Attaches a native callable as a method (a function descriptor, so `self` is bound).
void add_method(nb::handle cls, const char* name, nb::object fn);

// ----- JSON --------------------------------------------------------------------------------
// json.dumps(obj, separators=(",", ":"), ensure_ascii=False) as Python text: encoded natively
// (cx/json.hpp) for plain dict/list/tuple/str/int/float/bool/None trees, and by the json module
// for anything else (so output and errors match it exactly).
nb::object json_compact(nb::handle obj);
nb::object json_loads(std::string_view text);

}  // namespace cx
