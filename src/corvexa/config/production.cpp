// The production-mode switch: safeguards that may be relaxed while developing (an unsigned
// webhook, for instance) are enforced when CORVEXA_PRODUCTION is on.
#include "cx/builtin.hpp"
#include "cx/init.hpp"
#include "cx/module.hpp"
#include "cx/py.hpp"

namespace nb = nanobind;

CX_MODULE_INIT(production, m) {
    m.doc() = "The production-mode switch, read from CORVEXA_PRODUCTION.";
    m.attr("PRODUCTION_ENV_VAR") = "CORVEXA_PRODUCTION";
    m.def(
        "is_production_mode", [] { return cx::env_flag("CORVEXA_PRODUCTION", {"on"}); },
        "True when CORVEXA_PRODUCTION, trimmed and lower-cased, is 1, true, yes or on; read at every call.");
    cx::publish_builtins(m, {"is_production_mode"});
}
