// Private runtime of the package: the Python types behind native coroutines and async
// generators. Every other module creates its awaitables as instances of these types, and its
// native functions show their documentation text as __doc__ (see cx::documentation_first).
#include "cx/bridge.hpp"
#include "cx/builtin.hpp"
#include "cx/init.hpp"

CX_MODULE_INIT(_core, m) {
    m.doc() = "corvexa runtime types (private)";
    m.attr("__version__") = CORVEXA_VERSION;
    cx::register_runtime(m);
    cx::documentation_first();
}
