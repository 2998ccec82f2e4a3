// The side-car state of one multi-agent run, shared by the orchestrator and its sub-calls.
#include "cx/api.hpp"
#include "cx/init.hpp"
#include "cx/module.hpp"
#include "cx/py.hpp"

namespace nb = nanobind;

// Builds the MultiAgentState dataclass once, at import, from typing objects, with a default for
// both fields so that call_agent in tools.cpp can make a state without arguments.
CX_MODULE_INIT(state, m) {
    m.doc() = "Side-car state of one multi-agent run.";
    nb::handle typing = cx::mod<"typing">();
    nb::object str_t = cx::type_object(&PyUnicode_Type);
    nb::object agent_calls_t =
        cx::attr(typing, cx::id<"Dict">())[nb::make_tuple(str_t, cx::attr(typing, cx::id<"Any">()))];
    // The dict type is passed as a factory, so states do not share one agent_calls dict, while
    // parent_call_id simply starts as None.
    m.attr("MultiAgentState") = cx::make_dataclass(
        cx::here::name, "MultiAgentState",
        {{"agent_calls", agent_calls_t, cx::type_object(&PyDict_Type), true},
         {"parent_call_id", cx::attr(typing, cx::id<"Optional">())[str_t], nb::none()}},
        false, nb::dict(),
        "State of one multi-agent run.\n\n"
        "agent_calls: agent name -> that agent's latest successful result (text or model).\n"
        "parent_call_id: the enclosing call, for tracing spans.");
}
