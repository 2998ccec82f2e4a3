// The farewell agent: a short closing message when the user says goodbye, nothing else.
#include "cx/py.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

constexpr const char* kModule = "corvexa.agents.farewell";
constexpr const char* kHandoffDescription =
    "Agente especializado em encerrar a conversa de forma cordial quando o usuário se despede. "
    "Não realiza outras ações.";

nb::object create_farewell_agent(nb::object custom_message, nb::object handoffs, nb::object guardrails,
                                 nb::object name, nb::object custom_instructions, nb::object style_instructions,
                                 nb::object model) {
    cx::check_exact_or_none(custom_message, &PyUnicode_Type, "custom_message");
    cx::check_exact_or_none(handoffs, &PyList_Type, "handoffs");
    cx::check_exact_or_none(guardrails, &PyList_Type, "guardrails");
    cx::check_str(name, "name");
    cx::check_exact_or_none(custom_instructions, &PyUnicode_Type, "custom_instructions");
    cx::check_str(style_instructions, "style_instructions");

    nb::object module = cx::import(kModule);
    nb::object body = (!custom_instructions.is_none() && nb::len(custom_instructions) > 0)
                          ? custom_instructions
                          : module.attr("get_farewell_prompt")("custom_message"_a = custom_message);

    return module.attr("_build_agent")("name"_a = name, "instructions"_a = body,
                                       "handoff_description"_a = kHandoffDescription, "handoffs"_a = handoffs,
                                       "guardrails"_a = guardrails, "style_instructions"_a = style_instructions,
                                       "model"_a = model);
}

}  // namespace

NB_MODULE(farewell, m) {
    m.doc() = "Farewell agent factory.";
    m.attr("get_farewell_prompt") = cx::import("corvexa.prompts").attr("get_farewell_prompt");
    nb::object factory = cx::import("corvexa.agents._factory");
    m.attr("AgentT") = factory.attr("AgentT");
    m.attr("_build_agent") = factory.attr("_build_agent");
    m.attr("FarewellAgent") = factory.attr("AgentT");
    m.def("create_farewell_agent", &create_farewell_agent, nb::arg("custom_message").none() = nb::none(),
          nb::arg("handoffs").none() = nb::none(), nb::arg("guardrails").none() = nb::none(), nb::arg("name").none() = "Farewell Agent",
          nb::arg("custom_instructions").none() = nb::none(), nb::arg("style_instructions").none() = "",
          nb::arg("model").none() = nb::none(),
          nb::sig("def create_farewell_agent(custom_message: str | None = None, handoffs: list | None = None, "
                  "guardrails: list | None = None, name: str = 'Farewell Agent', "
                  "custom_instructions: str | None = None, style_instructions: str = '', "
                  "model: str | agents.Model | None = None) -> agents.Agent"),
          "The farewell agent: custom instructions, or the farewell prompt around `custom_message`.");
}
