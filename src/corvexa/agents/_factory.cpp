// The one routine every simple agent factory builds its agent with, and the agent type.
#include "cx/py.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

constexpr const char* kSingleReplySuffix =
    "\n\nIMPORTANTE: Após fornecer sua resposta, transfira IMEDIATAMENTE para o triage_agent. "
    "Você só pode dar UMA resposta antes de transferir.";

nb::list copy_or_empty(nb::handle items) {
    nb::list out;
    if (!items.is_none())
        for (nb::handle it : items) out.append(it);
    return out;
}

// The guardrail component hands out InputGuardrail objects; a bare guardrail function is
// wrapped so that the runner can call it.
nb::list input_guardrails(nb::handle guardrails) {
    nb::object guardrail_type = cx::import("agents").attr("InputGuardrail");
    nb::list out;
    if (guardrails.is_none()) return out;
    for (nb::handle g : guardrails) {
        if (nb::isinstance(g, guardrail_type)) {
            out.append(g);
        } else if (PyCallable_Check(g.ptr())) {
            out.append(guardrail_type("guardrail_function"_a = g));
        } else {
            cx::raise(PyExc_TypeError, "guardrails entries must be input guardrails or callables, not %s",
                      cx::py_type_name(g).c_str());
        }
    }
    return out;
}

nb::object build_agent(nb::object name, nb::object instructions, nb::object handoff_description,
                       nb::object handoffs, nb::object tools, nb::object guardrails, nb::object style_instructions,
                       nb::object single_reply, nb::object model) {
    bool single = cx::truthy(single_reply);
    cx::check_str(name, "name");
    cx::check_str(instructions, "instructions");
    cx::check_exact_or_none(handoff_description, &PyUnicode_Type, "handoff_description");
    cx::check_exact_or_none(handoffs, &PyList_Type, "handoffs");
    cx::check_exact_or_none(tools, &PyList_Type, "tools");
    cx::check_exact_or_none(guardrails, &PyList_Type, "guardrails");
    cx::check_str(style_instructions, "style_instructions");

    // The style section carries its own leading line breaks.
    nb::object text = instructions;
    if (cx::truthy(style_instructions)) text = text + style_instructions;
    if (single) text = text + nb::str(kSingleReplySuffix);

    nb::dict kw;
    kw["name"] = name;
    kw["instructions"] = text;
    kw["handoff_description"] = handoff_description;
    kw["handoffs"] = copy_or_empty(handoffs);
    kw["tools"] = copy_or_empty(tools);
    kw["input_guardrails"] = input_guardrails(guardrails);
    // No model means the SDK's default model.
    if (cx::truthy(model)) kw["model"] = model;
    return cx::import("agents").attr("Agent")(**kw);
}

}  // namespace

NB_MODULE(_factory, m) {
    m.doc() = "Shared agent-building routine and agent type of the agent factories.";
    m.attr("AgentT") = cx::import("agents").attr("Agent");
    m.attr("SINGLE_REPLY_SUFFIX") = kSingleReplySuffix;
    m.def("_build_agent", &build_agent, nb::kw_only(), nb::arg("name").none(), nb::arg("instructions").none(),
          nb::arg("handoff_description").none() = nb::none(), nb::arg("handoffs").none() = nb::none(),
          nb::arg("tools").none() = nb::none(), nb::arg("guardrails").none() = nb::none(), nb::arg("style_instructions").none() = "",
          nb::arg("single_reply").none() = false, nb::arg("model").none() = nb::none(),
          "An agent SDK Agent: the instructions followed by the style text and, for a single-reply agent, "
          "the notice to hand back to triage after one answer; None lists mean none.");
}
