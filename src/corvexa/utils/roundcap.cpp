// Turn ceiling of every multi-turn agent run the library starts.
#include "cx/py.hpp"

namespace nb = nanobind;

namespace {

constexpr const char* kModule = "corvexa.utils.roundcap";

nb::object get_default_roundcap() {
    // DEFAULT_ROUNDCAP is read from the module at each use, so a host that rebinds it is honoured.
    nb::object module = cx::import(kModule);
    nb::object lg = module.attr("logger");
    // Read as the interpreter's text: a value that is not UTF-8 (surrogate-escaped bytes) must
    // fall back with a warning like any other bad value instead of failing the run.
    nb::object raw = cx::env_text("CORVEXA_ROUNDCAP");
    nb::object text = raw.is_none() ? nb::str("") : raw.attr("strip")();
    if (!cx::truthy(text)) return module.attr("DEFAULT_ROUNDCAP");

    PyObject* parsed = PyLong_FromUnicodeObject(text.ptr(), 10);
    if (!parsed) {
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw nb::python_error();
        PyErr_Clear();
        cx::log(lg, cx::WARNING, "CORVEXA_ROUNDCAP=%r is not an integer \u2014 falling back to %d.", text,
                module.attr("DEFAULT_ROUNDCAP"));
        return module.attr("DEFAULT_ROUNDCAP");
    }
    nb::object value = nb::steal(parsed);
    if (value <= nb::int_(0)) {
        cx::log(lg, cx::WARNING, "CORVEXA_ROUNDCAP=%d must be positive \u2014 falling back to %d.", value,
                module.attr("DEFAULT_ROUNDCAP"));
        return module.attr("DEFAULT_ROUNDCAP");
    }
    return value;
}

}  // namespace

NB_MODULE(roundcap, m) {
    m.doc() = "Default turn ceiling of multi-turn agent runs (CORVEXA_ROUNDCAP overrides it).";
    m.attr("DEFAULT_ROUNDCAP") = 16;
    m.attr("ONE_SHOT_ROUNDCAP") = 2;
    m.attr("logger") = cx::logger(kModule);
    m.def("get_default_roundcap", &get_default_roundcap,
          "The turn ceiling of multi-turn runs: CORVEXA_ROUNDCAP when it holds a positive integer, "
          "else DEFAULT_ROUNDCAP.");
}
