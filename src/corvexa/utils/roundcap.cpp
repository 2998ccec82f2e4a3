// Turn ceiling of every multi-turn agent run the library starts.
#include "cx/api.hpp"
#include "cx/init.hpp"
#include "cx/module.hpp"
#include "cx/py.hpp"

namespace nb = nanobind;

namespace {

using cx::id;

// DEFAULT_ROUNDCAP is read from the module at each use, so a host that rebinds it is honoured.
nb::object default_roundcap() { return cx::attr(cx::here::module(), id<"DEFAULT_ROUNDCAP">()); }

nb::object get_default_roundcap() {
    nb::handle lg = cx::here::logger();
    // Read as the interpreter's text: a value that is not UTF-8 (surrogate-escaped bytes) must
    // fall back with a warning like any other bad value instead of failing the run.
    nb::object raw = cx::env_text("CORVEXA_ROUNDCAP");
    nb::object text = raw.is_none() ? nb::str("") : cx::call_method(raw, id<"strip">());
    if (!cx::truthy(text)) return default_roundcap();

    PyObject* parsed = PyLong_FromUnicodeObject(text.ptr(), 10);
    if (!parsed) {
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw nb::python_error();
        PyErr_Clear();
        cx::log(lg, cx::WARNING, "CORVEXA_ROUNDCAP=%r is not an integer \u2014 falling back to %d.", text,
                default_roundcap());
        return default_roundcap();
    }
    nb::object value = nb::steal(parsed);
    nb::object zero = nb::int_(0);
    int negative = PyObject_RichCompareBool(value.ptr(), zero.ptr(), Py_LE);
    if (negative < 0) throw nb::python_error();
    if (negative) {
        cx::log(lg, cx::WARNING, "CORVEXA_ROUNDCAP=%d must be positive \u2014 falling back to %d.", value,
                default_roundcap());
        return default_roundcap();
    }
    return value;
}

}  // namespace

CX_MODULE_INIT(roundcap, m) {
    m.doc() = "Default turn ceiling of multi-turn agent runs (CORVEXA_ROUNDCAP overrides it).";
    m.attr("DEFAULT_ROUNDCAP") = 16;
    m.attr("ONE_SHOT_ROUNDCAP") = 2;
    m.attr("logger") = cx::here::logger();
    m.def("get_default_roundcap", &get_default_roundcap,
          "The turn ceiling of multi-turn runs: CORVEXA_ROUNDCAP when it holds a positive integer, "
          "else DEFAULT_ROUNDCAP.");
}
