// The usage agent: how to use the system, contact channels, frequent questions, orders.
// `_build_agent` and `get_usage_prompt` are read from this module at each call: a host (or a test)
// may replace them.
#include "cx/factory.hpp"
#include "cx/init.hpp"
#include "cx/module.hpp"
#include "cx/py.hpp"

namespace nb = nanobind;

namespace {

using cx::factory::Factory;
using cx::factory::non_empty;
using cx::factory::Pass;
using cx::table::Check;
using cx::table::Default;

// Used only through the module attribute DEFAULT_USAGE_INSTRUCTIONS, which instructions reads back
// when it needs the default text.
constexpr const char* kDefaultInstructions =
    "\nVoce e um agente de uso prestativo. Responda perguntas sobre como usar o sistema.\n"
    "Responda em linguagem natural e nunca mencione agentes internos, transferencias ou\n"
    "passos de raciocinio.\n";

// Callers may pass these by position, so the order of the rows is part of the interface and a new
// parameter belongs at the end. Check::Str rows default to text, while the StrOrNone row for
// custom_instructions also accepts None.
constexpr cx::table::Param kParams[] = {
    {"handoffs", Check::ListOrNone, Default::None},
    {"tools", Check::ListOrNone, Default::None},
    {"guardrails", Check::ListOrNone, Default::None},
    {"name", Check::Str, Default::Text, "Usage Agent"},
    {"custom_instructions", Check::StrOrNone, Default::None},
    {"usage_description", Check::Str, Default::EmptyText},
    {"contact_channels_text", Check::Str, Default::EmptyText},
    {"faq_text", Check::Str, Default::EmptyText},
    {"how_to_order", Check::Str, Default::EmptyText},
    {"system_context", Check::Str, Default::EmptyText},
    {"yaml_instructions", Check::Str, Default::EmptyText},
    {"style_instructions", Check::Str, Default::EmptyText},
    {"single_reply", Check::Any, Default::False},
    {"model", Check::Any, Default::None},
};
// One value for each row of kParams, in the same order, from 0 for handoffs to 13 for model. A row
// moved without its enumerator would send an argument to the wrong keyword.
enum {
    kHandoffs, kTools, kGuardrails, kName, kCustom, kDescription, kContacts, kFaq, kHowToOrder, kSystemContext,
    kYaml, kStyle, kSingleReply, kModel
};

// The five usage texts, the custom instructions and the YAML text have no row here. They reach the
// agent only as part of the finished instructions.
constexpr Pass kBuild[] = {
    {"name", Pass::Param, kName},
    {"instructions", Pass::Instructions},
    {"handoff_description", Pass::HandoffDescription},
    {"handoffs", Pass::Param, kHandoffs},
    {"tools", Pass::Param, kTools},
    {"guardrails", Pass::Param, kGuardrails},
    {"style_instructions", Pass::Param, kStyle},
    {"single_reply", Pass::Truth, kSingleReply},
    {"model", Pass::Param, kModel},
};

// Custom instructions; else the usage prompt when a usage text is set; else the default
// instructions. YAML instructions follow after a blank line, whichever it is.
nb::object instructions(const nb::handle* a) {
    nb::object body;
    // Custom text wins outright: when it is set, the five usage texts are ignored even if they are
    // filled.
    if (non_empty(a[kCustom])) {
        body = nb::borrow(a[kCustom]);
    } else if (non_empty(a[kDescription]) || non_empty(a[kContacts]) || non_empty(a[kFaq]) ||
               non_empty(a[kHowToOrder]) || non_empty(a[kSystemContext])) {
        // One filled text is enough to choose the prompt, and all five are then passed, the empty
        // ones included. With only faq_text set, the getter receives that text and four empty
        // strings.
        body = cx::call_kw(cx::here::seam<"get_usage_prompt">(), {},
                           {{cx::id<"description">(), a[kDescription]},
                            {cx::id<"contact_channels_text">(), a[kContacts]},
                            {cx::id<"faq_text">(), a[kFaq]},
                            {cx::id<"how_to_order">(), a[kHowToOrder]},
                            {cx::id<"system_context">(), a[kSystemContext]}});
    } else {
        // Read from the module at each call instead of from the C++ constant, so a host that
        // replaces the attribute changes the default of agents built later.
        body = cx::attr(cx::here::module(), cx::id<"DEFAULT_USAGE_INSTRUCTIONS">());
    }
    static const nb::handle blank_line = cx::intern_forever("\n\n");
    // Applied after the choice above, so YAML text extends custom instructions as well. Empty YAML
    // text adds nothing, not even the blank line.
    if (non_empty(a[kYaml])) body = cx::concat({body, blank_line, a[kYaml]});
    return body;
}

// The name is an argument with its own default and the tools are passed on unchanged, so the fixed
// name and the tools callback are null.
constexpr Factory kUsage = {
    {"create_usage_agent", kParams,
     "def create_usage_agent(handoffs: list | None = None, tools: list | None = None, "
     "guardrails: list | None = None, name: str = 'Usage Agent', custom_instructions: str | None = None, "
     "usage_description: str = '', contact_channels_text: str = '', faq_text: str = '', "
     "how_to_order: str = '', system_context: str = '', yaml_instructions: str = '', "
     "style_instructions: str = '', single_reply: bool = False, "
     "model: str | agents.Model | None = None) -> agents.Agent",
     "The usage agent: custom instructions, else the usage prompt when a usage text is set, else the "
     "default instructions; YAML instructions follow after a blank line."},
    kBuild,
    nullptr,
    "Agente de uso que responde perguntas sobre como usar o sistema.",
    instructions,
    nullptr,
    &cx::here::seam<"_build_agent">,
};

}  // namespace

CX_MODULE_INIT(usage, m) {
    m.doc() = "Usage agent factory.";
    m.attr("get_usage_prompt") = cx::attr(cx::mod<"corvexa.prompts.usage">(), cx::id<"get_usage_prompt">());
    nb::handle factory = cx::mod<"corvexa.agents._factory">();
    nb::object agent_t = cx::attr(factory, cx::id<"AgentT">());
    m.attr("AgentT") = agent_t;
    m.attr("_build_agent") = cx::attr(factory, cx::id<"_build_agent">());
    m.attr("UsageAgent") = agent_t;
    // The last branch of instructions depends on this attribute; deleting it would make building
    // an agent without custom or usage text fail.
    m.attr("DEFAULT_USAGE_INSTRUCTIONS") = kDefaultInstructions;
    // Fourteen rows in kParams, matching the fourteen enumerators.
    cx::factory::define<14>(m, kUsage);
}
