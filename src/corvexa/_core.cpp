// Private runtime of the package: the Python types behind native coroutines and async
// generators. Every other module creates its awaitables as instances of these types, and its
// native functions show their documentation text as __doc__ (see cx::documentation_first).
#include "cx/bridge.hpp"
#include "cx/builtin.hpp"
#include "cx/init.hpp"

CX_MODULE_INIT(_core, m) {
    m.doc() = "corvexa runtime types (private)";
    m.attr("__version__") = CORVEXA_VERSION;
    // Before any other module loads: they use this module's record of parked threads.
    if (!cx::gil::install(m.ptr())) throw nanobind::python_error();
    m.attr("_threads_park_at_exit") = cx::gil::thread_end_redirected();
    cx::register_runtime(m);
    // Variables whose values are secrets read for a host at run time (cx::add_secret_setting):
    // one list for the process, whichever module masks a text.
    m.attr("_secret_settings") = nanobind::list();
    // Secret values given through the API (cx::add_secret_value), the secret forms of URL setting
    // values by value, and the settings already warned about as too short to mask.
    m.attr("_secret_values") = nanobind::list();
    m.attr("_url_forms") = nanobind::dict();
    m.attr("_short_secrets_warned") = nanobind::steal(PySet_New(nullptr));
    cx::documentation_first();
}
