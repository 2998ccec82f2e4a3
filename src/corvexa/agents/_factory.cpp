// The one routine every simple agent factory builds its agent with, and the agent type.
#include "cx/api.hpp"
#include "cx/init.hpp"
#include "cx/py.hpp"

namespace nb = nanobind;

namespace {

constexpr const char* kSingleReplySuffix =
    "\n\nIMPORTANTE: Após fornecer sua resposta, transfira IMEDIATAMENTE para o triage_agent. "
    "Você só pode dar UMA resposta antes de transferir.";

// A new list of the items (a list or None, checked by the caller).
nb::object copy_or_empty(nb::handle items) {
    if (items.is_none()) return nb::list();
    // The slice makes a new list, so later changes to the caller's list do not reach the agent.
    // The upper bound is clamped to the real length.
    return cx::checked(PyList_GetSlice(items.ptr(), 0, PY_SSIZE_T_MAX));
}

// The guardrail component hands out InputGuardrail objects; a bare guardrail function is
// wrapped so that the runner can call it.
nb::object input_guardrails(nb::handle guardrails) {
    nb::list out;
    if (guardrails.is_none()) return out;
    nb::handle guardrail_type = cx::mod_attr<"agents", "InputGuardrail">();
    // The loop walks a tuple because the instance test and the guardrail constructor can run
    // Python code that changes the caller's list.
    nb::object items = cx::checked(PyList_AsTuple(guardrails.ptr()));
    for (nb::handle g : items) {
        int is_guardrail = PyObject_IsInstance(g.ptr(), guardrail_type.ptr());
        if (is_guardrail < 0) throw nb::python_error();
        // Tested before callability, so an object that is already an InputGuardrail is passed on
        // and not wrapped a second time.
        if (is_guardrail) {
            out.append(g);
        } else if (PyCallable_Check(g.ptr())) {
            out.append(cx::call_kw(guardrail_type, {}, {{cx::id<"guardrail_function">(), g}}));
        } else {
            cx::raise(PyExc_TypeError, "guardrails entries must be input guardrails or callables, not %s",
                      cx::py_type_name(g).c_str());
        }
    }
    return out;
}

// The arguments are checked before the first list is copied or a guardrail wrapped, so a wrong
// type fails with nothing built. The description and the three lists may be None. The lists handed
// to the agent are new ones, and `model` is passed through without a type check.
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
    static const nb::handle single_reply_suffix = cx::intern_forever(kSingleReplySuffix);
    nb::object text = instructions;
    // The order is instructions, style text, hand-back notice, so the notice stays last.
    // Instructions `A` with style text `B` and single_reply true give `AB` followed by the suffix;
    // with an empty style text the suffix follows `A` directly.
    if (PyUnicode_GET_LENGTH(style_instructions.ptr()) > 0) text = cx::concat({text, style_instructions});
    if (single) text = cx::concat({text, single_reply_suffix});

    nb::handle agent_type = cx::mod_attr<"agents", "Agent">();
    nb::object handoff_list = copy_or_empty(handoffs), tool_list = copy_or_empty(tools),
               guardrail_list = input_guardrails(guardrails);
    // No model means the SDK's default model.
    if (!cx::truthy(model))
        return cx::call_kw(agent_type, {},
                           {{cx::id<"name">(), name},
                            {cx::id<"instructions">(), text},
                            {cx::id<"handoff_description">(), handoff_description},
                            {cx::id<"handoffs">(), handoff_list},
                            {cx::id<"tools">(), tool_list},
                            {cx::id<"input_guardrails">(), guardrail_list}});
    // Apart from `model` the keywords are those of the call above; a field added to one has to be
    // added to the other.
    return cx::call_kw(agent_type, {},
                       {{cx::id<"name">(), name},
                        {cx::id<"instructions">(), text},
                        {cx::id<"handoff_description">(), handoff_description},
                        {cx::id<"handoffs">(), handoff_list},
                        {cx::id<"tools">(), tool_list},
                        {cx::id<"input_guardrails">(), guardrail_list},
                        {cx::id<"model">(), model}});
}

}  // namespace

CX_MODULE_INIT(_factory, m) {
    m.doc() = "Shared agent-building routine and agent type of the agent factories.";
    m.attr("AgentT") = cx::mod_attr<"agents", "Agent">();
    m.attr("SINGLE_REPLY_SUFFIX") = kSingleReplySuffix;
    // Each parameter accepts None at the binding, so a None reaches build_agent and the checks
    // there decide about it. Only `name` and `instructions` have no default.
    m.def("_build_agent", &build_agent, nb::kw_only(), nb::arg("name").none(), nb::arg("instructions").none(),
          nb::arg("handoff_description").none() = nb::none(), nb::arg("handoffs").none() = nb::none(),
          nb::arg("tools").none() = nb::none(), nb::arg("guardrails").none() = nb::none(), nb::arg("style_instructions").none() = "",
          nb::arg("single_reply").none() = false, nb::arg("model").none() = nb::none(),
          "An agent SDK Agent: the instructions followed by the style text and, for a single-reply agent, "
          "the notice to hand back to triage after one answer; None lists mean none.");
}
