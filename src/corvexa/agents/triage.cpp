// The triage agent: the entry agent of every turn, routing by the client's keywords.
#include "cx/py.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

constexpr const char* kModule = "corvexa.agents.triage";
constexpr const char* kHandoffDescription =
    "Agente de triagem que encaminha a solicitacao do cliente para o agente apropriado.";

bool non_empty(nb::handle text) { return !text.is_none() && nb::len(text) > 0; }

nb::object create_triage_agent(nb::object keywords_text, nb::object handoffs, nb::object tools, nb::object guardrails,
                               nb::object name, nb::object custom_instructions, nb::object custom_prompt_prefix,
                               nb::object custom_prompt_suffix, nb::object style_instructions, nb::object model) {
    cx::check_str(keywords_text, "keywords_text");
    cx::check_exact_or_none(handoffs, &PyList_Type, "handoffs");
    cx::check_exact_or_none(tools, &PyList_Type, "tools");
    cx::check_exact_or_none(guardrails, &PyList_Type, "guardrails");
    cx::check_str(name, "name");
    cx::check_exact_or_none(custom_instructions, &PyUnicode_Type, "custom_instructions");
    cx::check_exact_or_none(custom_prompt_prefix, &PyUnicode_Type, "custom_prompt_prefix");
    cx::check_exact_or_none(custom_prompt_suffix, &PyUnicode_Type, "custom_prompt_suffix");
    cx::check_str(style_instructions, "style_instructions");

    // Looked up on the module at each call, so the bound names can be replaced.
    nb::object module = cx::import(kModule);
    nb::object body = non_empty(custom_instructions) ? custom_instructions
                                                      : module.attr("get_triage_prompt")(keywords_text);
    nb::str blank_line("\n\n");
    if (non_empty(custom_prompt_prefix)) body = custom_prompt_prefix + blank_line + body;
    if (non_empty(custom_prompt_suffix)) body = body + blank_line + custom_prompt_suffix;

    return module.attr("_build_agent")("name"_a = name, "instructions"_a = body,
                                       "handoff_description"_a = kHandoffDescription, "handoffs"_a = handoffs,
                                       "tools"_a = tools, "guardrails"_a = guardrails,
                                       "style_instructions"_a = style_instructions, "model"_a = model);
}

}  // namespace

NB_MODULE(triage, m) {
    m.doc() = "Triage agent factory.";
    m.attr("get_triage_prompt") = cx::import("corvexa.prompts").attr("get_triage_prompt");
    nb::object factory = cx::import("corvexa.agents._factory");
    m.attr("AgentT") = factory.attr("AgentT");
    m.attr("_build_agent") = factory.attr("_build_agent");
    m.attr("TriageAgent") = factory.attr("AgentT");
    m.def("create_triage_agent", &create_triage_agent, nb::arg("keywords_text").none() = "", nb::arg("handoffs").none() = nb::none(),
          nb::arg("tools").none() = nb::none(), nb::arg("guardrails").none() = nb::none(), nb::arg("name").none() = "Triage Agent",
          nb::arg("custom_instructions").none() = nb::none(), nb::arg("custom_prompt_prefix").none() = nb::none(),
          nb::arg("custom_prompt_suffix").none() = nb::none(), nb::arg("style_instructions").none() = "",
          nb::arg("model").none() = nb::none(),
          nb::sig("def create_triage_agent(keywords_text: str = '', handoffs: list | None = None, "
                  "tools: list | None = None, guardrails: list | None = None, name: str = 'Triage Agent', "
                  "custom_instructions: str | None = None, custom_prompt_prefix: str | None = None, "
                  "custom_prompt_suffix: str | None = None, style_instructions: str = '', "
                  "model: str | agents.Model | None = None) -> agents.Agent"),
          "The triage agent: custom instructions or the triage prompt for the keywords, between the optional "
          "prefix and suffix.");
}
