// The usage agent: how to use the system, contact channels, frequent questions, orders.
#include "cx/py.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

constexpr const char* kModule = "corvexa.agents.usage";
constexpr const char* kHandoffDescription = "Agente de uso que responde perguntas sobre como usar o sistema.";
constexpr const char* kDefaultInstructions =
    "\nVoce e um agente de uso prestativo. Responda perguntas sobre como usar o sistema.\n"
    "Responda em linguagem natural e nunca mencione agentes internos, transferencias ou\n"
    "passos de raciocinio.\n";

bool non_empty(nb::handle text) { return !text.is_none() && nb::len(text) > 0; }

nb::object create_usage_agent(nb::object handoffs, nb::object tools, nb::object guardrails, nb::object name,
                              nb::object custom_instructions, nb::object usage_description,
                              nb::object contact_channels_text, nb::object faq_text, nb::object how_to_order,
                              nb::object system_context, nb::object yaml_instructions, nb::object style_instructions,
                              nb::object single_reply, nb::object model) {
    cx::check_exact_or_none(handoffs, &PyList_Type, "handoffs");
    cx::check_exact_or_none(tools, &PyList_Type, "tools");
    cx::check_exact_or_none(guardrails, &PyList_Type, "guardrails");
    cx::check_str(name, "name");
    cx::check_exact_or_none(custom_instructions, &PyUnicode_Type, "custom_instructions");
    cx::check_str(usage_description, "usage_description");
    cx::check_str(contact_channels_text, "contact_channels_text");
    cx::check_str(faq_text, "faq_text");
    cx::check_str(how_to_order, "how_to_order");
    cx::check_str(system_context, "system_context");
    cx::check_str(yaml_instructions, "yaml_instructions");
    cx::check_str(style_instructions, "style_instructions");
    bool single = cx::truthy(single_reply);

    nb::object module = cx::import(kModule);
    bool configured = non_empty(usage_description) || non_empty(contact_channels_text) || non_empty(faq_text) ||
                      non_empty(how_to_order) || non_empty(system_context);
    nb::object body;
    if (non_empty(custom_instructions)) {
        body = custom_instructions;
    } else if (configured) {
        body = module.attr("get_usage_prompt")("description"_a = usage_description,
                                               "contact_channels_text"_a = contact_channels_text,
                                               "faq_text"_a = faq_text, "how_to_order"_a = how_to_order,
                                               "system_context"_a = system_context);
    } else {
        body = module.attr("DEFAULT_USAGE_INSTRUCTIONS");
    }
    if (non_empty(yaml_instructions)) body = body + nb::str("\n\n") + yaml_instructions;

    return module.attr("_build_agent")("name"_a = name, "instructions"_a = body,
                                       "handoff_description"_a = kHandoffDescription, "handoffs"_a = handoffs,
                                       "tools"_a = tools, "guardrails"_a = guardrails,
                                       "style_instructions"_a = style_instructions, "single_reply"_a = single,
                                       "model"_a = model);
}

}  // namespace

NB_MODULE(usage, m) {
    m.doc() = "Usage agent factory.";
    m.attr("get_usage_prompt") = cx::import("corvexa.prompts.usage").attr("get_usage_prompt");
    nb::object factory = cx::import("corvexa.agents._factory");
    m.attr("AgentT") = factory.attr("AgentT");
    m.attr("_build_agent") = factory.attr("_build_agent");
    m.attr("UsageAgent") = factory.attr("AgentT");
    m.attr("DEFAULT_USAGE_INSTRUCTIONS") = kDefaultInstructions;
    m.def("create_usage_agent", &create_usage_agent, nb::arg("handoffs").none() = nb::none(), nb::arg("tools").none() = nb::none(),
          nb::arg("guardrails").none() = nb::none(), nb::arg("name").none() = "Usage Agent",
          nb::arg("custom_instructions").none() = nb::none(), nb::arg("usage_description").none() = "",
          nb::arg("contact_channels_text").none() = "", nb::arg("faq_text").none() = "", nb::arg("how_to_order").none() = "",
          nb::arg("system_context").none() = "", nb::arg("yaml_instructions").none() = "", nb::arg("style_instructions").none() = "",
          nb::arg("single_reply").none() = false, nb::arg("model").none() = nb::none(),
          nb::sig("def create_usage_agent(handoffs: list | None = None, tools: list | None = None, "
                  "guardrails: list | None = None, name: str = 'Usage Agent', custom_instructions: str | None = None, "
                  "usage_description: str = '', contact_channels_text: str = '', faq_text: str = '', "
                  "how_to_order: str = '', system_context: str = '', yaml_instructions: str = '', "
                  "style_instructions: str = '', single_reply: bool = False, "
                  "model: str | agents.Model | None = None) -> agents.Agent"),
          "The usage agent: custom instructions, else the usage prompt when a usage text is set, else the "
          "default instructions; YAML instructions follow after a blank line.");
}
