// The triage agent: the entry agent of every turn, routing by the client's keywords.
// `_build_agent` and `get_triage_prompt` are read from this module at each call: a host (or a
// test) may replace them.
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

// The signature has no leading star, so callers may pass these by position and the order of the
// rows is part of the interface. A new parameter belongs at the end. The name row carries its
// default text in the fourth field.
constexpr cx::table::Param kParams[] = {
    {"keywords_text", Check::Str, Default::EmptyText},
    {"handoffs", Check::ListOrNone, Default::None},
    {"tools", Check::ListOrNone, Default::None},
    {"guardrails", Check::ListOrNone, Default::None},
    {"name", Check::Str, Default::Text, "Triage Agent"},
    {"custom_instructions", Check::StrOrNone, Default::None},
    {"custom_prompt_prefix", Check::StrOrNone, Default::None},
    {"custom_prompt_suffix", Check::StrOrNone, Default::None},
    {"style_instructions", Check::Str, Default::EmptyText},
    {"model", Check::Any, Default::None},
};
// Must list the rows of kParams in the same order, because the pass table and instructions index
// the arguments with these values.
enum { kKeywords, kHandoffs, kTools, kGuardrails, kName, kCustom, kPrefix, kSuffix, kStyle, kModel };

// The name comes from the argument, so kTriage leaves its fixed name null. There is no
// single_reply row because this factory has no such parameter.
constexpr Pass kBuild[] = {
    {"name", Pass::Param, kName},
    {"instructions", Pass::Instructions},
    {"handoff_description", Pass::HandoffDescription},
    {"handoffs", Pass::Param, kHandoffs},
    {"tools", Pass::Param, kTools},
    {"guardrails", Pass::Param, kGuardrails},
    {"style_instructions", Pass::Param, kStyle},
    {"model", Pass::Param, kModel},
};

// Custom instructions or the triage prompt for the keywords, between the optional prefix and
// suffix, each joined by a blank line.
nb::object instructions(const nb::handle* a) {
    // The getter is called only when no custom text is given, so the keywords have no effect on an
    // agent with custom instructions.
    nb::object body = non_empty(a[kCustom]) ? nb::borrow(a[kCustom])
                                            : cx::call(cx::here::seam<"get_triage_prompt">(), a[kKeywords]);
    static const nb::handle blank_line = cx::intern_forever("\n\n");
    // The prefix goes on first and the suffix last. With prefix P, body B and suffix S the result
    // is P, a blank line, B, a blank line, S. An absent or empty one adds no blank line.
    if (non_empty(a[kPrefix])) body = cx::concat({a[kPrefix], blank_line, body});
    if (non_empty(a[kSuffix])) body = cx::concat({body, blank_line, a[kSuffix]});
    return body;
}

// Both null slots are deliberate counterparts of kBuild: the name and the tools are plain
// arguments there, so neither a fixed name nor a tools callback is used.
constexpr Factory kTriage = {
    {"create_triage_agent", kParams,
     "def create_triage_agent(keywords_text: str = '', handoffs: list | None = None, "
     "tools: list | None = None, guardrails: list | None = None, name: str = 'Triage Agent', "
     "custom_instructions: str | None = None, custom_prompt_prefix: str | None = None, "
     "custom_prompt_suffix: str | None = None, style_instructions: str = '', "
     "model: str | agents.Model | None = None) -> agents.Agent",
     "The triage agent: custom instructions or the triage prompt for the keywords, between the optional "
     "prefix and suffix."},
    kBuild,
    nullptr,
    "Agente de triagem que encaminha a solicitacao do cliente para o agente apropriado.",
    instructions,
    nullptr,
    &cx::here::seam<"_build_agent">,
};

}  // namespace

CX_MODULE_INIT(triage, m) {
    m.doc() = "Triage agent factory.";
    // Copied here because the seam in instructions reads it from this module; a replacement has to
    // be set on this module to be seen.
    m.attr("get_triage_prompt") = cx::attr(cx::mod<"corvexa.prompts._getters">(), cx::id<"get_triage_prompt">());
    nb::handle factory = cx::mod<"corvexa.agents._factory">();
    nb::object agent_t = cx::attr(factory, cx::id<"AgentT">());
    m.attr("AgentT") = agent_t;
    m.attr("_build_agent") = cx::attr(factory, cx::id<"_build_agent">());
    m.attr("TriageAgent") = agent_t;
    // Ten rows in kParams, the last being kModel at index 9.
    cx::factory::define<10>(m, kTriage);
}
