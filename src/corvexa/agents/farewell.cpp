// The farewell agent: a short closing message when the user says goodbye, nothing else.
// `_build_agent` and `get_farewell_prompt` are read from this module at each call: a host (or a
// test) may replace them.
#include "cx/factory.hpp"
#include "cx/init.hpp"
#include "cx/module.hpp"
#include "cx/py.hpp"

namespace nb = nanobind;

namespace {

using cx::factory::Factory;
using cx::factory::Pass;
using cx::table::Check;
using cx::table::Default;

// Callers' arguments reach `instructions` as an array in the order of these rows, so a row's
// position matters as much as its name.
constexpr cx::table::Param kParams[] = {
    {"custom_message", Check::StrOrNone, Default::None},
    {"handoffs", Check::ListOrNone, Default::None},
    {"guardrails", Check::ListOrNone, Default::None},
    {"name", Check::Str, Default::Text, "Farewell Agent"},
    {"custom_instructions", Check::StrOrNone, Default::None},
    {"style_instructions", Check::Str, Default::EmptyText},
    {"model", Check::Any, Default::None},
};
// Positions of the rows above: kMessage is 0 and kModel is 6. A row added or moved there must be
// matched here, or kBuild and `instructions` would read a neighbouring argument.
enum { kMessage, kHandoffs, kGuardrails, kName, kCustom, kStyle, kModel };

// No tools and no single-reply switch.
constexpr Pass kBuild[] = {
    {"name", Pass::Param, kName},
    {"instructions", Pass::Instructions},
    {"handoff_description", Pass::HandoffDescription},
    {"handoffs", Pass::Param, kHandoffs},
    {"guardrails", Pass::Param, kGuardrails},
    {"style_instructions", Pass::Param, kStyle},
    {"model", Pass::Param, kModel},
};

// Non-empty custom instructions are returned unchanged and `custom_message` is then ignored. With
// None or empty text the prompt getter is called, and it receives the message even when that is
// None.
nb::object instructions(const nb::handle* a) {
    if (cx::factory::non_empty(a[kCustom])) return nb::borrow(a[kCustom]);
    return cx::call_kw(cx::here::seam<"get_farewell_prompt">(), {}, {{cx::id<"custom_message">(), a[kMessage]}});
}

// The first nullptr stands where a fixed agent name could go: here the name is an ordinary
// parameter. The second stands where a tool builder could go, and kBuild has no Pass::Tools entry
// to use one.
constexpr Factory kFarewell = {
    {"create_farewell_agent", kParams,
     "def create_farewell_agent(custom_message: str | None = None, handoffs: list | None = None, "
     "guardrails: list | None = None, name: str = 'Farewell Agent', "
     "custom_instructions: str | None = None, style_instructions: str = '', "
     "model: str | agents.Model | None = None) -> agents.Agent",
     "The farewell agent: custom instructions, or the farewell prompt around `custom_message`."},
    kBuild,
    nullptr,
    "Agente especializado em encerrar a conversa de forma cordial quando o usuário se despede. "
    "Não realiza outras ações.",
    instructions,
    nullptr,
    &cx::here::seam<"_build_agent">,
};

}  // namespace

CX_MODULE_INIT(farewell, m) {
    m.doc() = "Farewell agent factory.";
    // `instructions` finds the getter under this module attribute, so it has to be set before the
    // factory is first called.
    m.attr("get_farewell_prompt") = cx::attr(cx::mod<"corvexa.prompts._getters">(), cx::id<"get_farewell_prompt">());
    nb::handle factory = cx::mod<"corvexa.agents._factory">();
    nb::object agent_t = cx::attr(factory, cx::id<"AgentT">());
    m.attr("AgentT") = agent_t;
    m.attr("_build_agent") = cx::attr(factory, cx::id<"_build_agent">());
    m.attr("FarewellAgent") = agent_t;
    // The 7 is the number of rows in kParams and changes with it.
    cx::factory::define<7>(m, kFarewell);
}
