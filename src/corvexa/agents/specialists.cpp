// The specialist agents of the conversation network: flow, interview, answer, confirmation,
// scheduling and onboarding. Each builds its instructions with its prompt getter and hands them
// to the shared build routine. `_build_agent` and the six `get_<key>_prompt` getters are read from
// this module at each call: a host (or a test) may replace them.
#include "cx/factory.hpp"
#include "cx/init.hpp"
#include "cx/module.hpp"
#include "cx/py.hpp"

namespace nb = nanobind;

namespace {

using cx::id;
using cx::table::Check;
using cx::table::Default;
using cx::table::Param;
using cx::factory::Pass;
using cx::factory::Factory;

// The parameters every specialist factory ends with, in this order.
#define CX_COMMON_PARAMS                                                                                  \
    {"tools", Check::ListOrNone, Default::None}, {"guardrails", Check::ListOrNone, Default::None},        \
        {"style_instructions", Check::Str, Default::EmptyText}, {"single_reply", Check::Any, Default::False}, \
        {"model", Check::Any, Default::None}

// _build_agent's keywords for a specialist whose common parameters start at `first`.
template <int First>
constexpr Pass kBuild[] = {
    {"name", Pass::FixedName},
    {"instructions", Pass::Instructions},
    {"handoff_description", Pass::HandoffDescription},
    {"handoffs", Pass::None},
    {"tools", Pass::Param, First},
    {"guardrails", Pass::Param, First + 1},
    {"style_instructions", Pass::Param, First + 2},
    {"single_reply", Pass::Truth, First + 3},
    {"model", Pass::Param, First + 4},
};

// Holds the function that looks up _build_agent, not the builder itself. The lookup therefore
// happens when an agent is built, and a replacement set on the module after import takes effect.
nb::object (*const kBuildAgent)() = &cx::here::seam<"_build_agent">;

// ----- flow ----------------------------------------------------------------------------------
constexpr Param kFlowParams[] = {
    {"flow_template", Check::Str, Default::EmptyText}, {"flow_keywords", Check::Str, Default::EmptyText},
    CX_COMMON_PARAMS};

// The array a follows the rows of kFlowParams: a[0] is the template and a[1] the keywords. The
// shared parameters start at a[2] and are not used here; the pass table forwards them to
// _build_agent.
nb::object flow_instructions(const nb::handle* a) {
    return cx::call_kw(cx::here::seam<"get_flow_prompt">(), {},
                       {{id<"flow_template">(), a[0]}, {id<"flow_keywords">(), a[1]}});
}

// The two parameters of its own come first, so kBuild<2> finds tools at 2, guardrails at 3,
// style_instructions at 4, single_reply at 5 and model at 6. A new row placed before the shared
// ones needs a new offset here, new indices in the instructions function and a larger count in
// define. The null slot is the tools callback, which is not needed because tools are passed
// through unchanged.
constexpr Factory kFlow = {
    {"create_flow_agent", kFlowParams,
     "def create_flow_agent(*, flow_template: str = '', flow_keywords: str = '', "
     "tools: list | None = None, guardrails: list | None = None, style_instructions: str = '', "
     "single_reply: bool = False, model: str | agents.Model | None = None) -> agents.Agent",
     "The flow agent: the flow prompt for the client's topic list and routing keywords.", true},
    kBuild<2>, "Flow Agent",
    "Agente de fluxo que identifica o tópico do atendimento e conduz o cliente à entrevista.",
    flow_instructions, nullptr, kBuildAgent,
};

// ----- interview -----------------------------------------------------------------------------
constexpr Param kInterviewParams[] = {
    {"interview_template", Check::Str, Default::EmptyText},
    {"interview_questions", Check::Str, Default::EmptyText},
    CX_COMMON_PARAMS};

// Indices 0 and 1 are the first two rows of kInterviewParams; swapping those rows would swap the
// template and the questions in the prompt without any type error, since both are text.
nb::object interview_instructions(const nb::handle* a) {
    return cx::call_kw(cx::here::seam<"get_interview_prompt">(), {},
                       {{id<"interview_template">(), a[0]}, {id<"interview_questions">(), a[1]}});
}

// Same layout as the flow agent: two parameters of its own, then the five shared ones from index
// 2.
constexpr Factory kInterview = {
    {"create_interview_agent", kInterviewParams,
     "def create_interview_agent(*, interview_template: str = '', interview_questions: str = '', "
     "tools: list | None = None, guardrails: list | None = None, style_instructions: str = '', "
     "single_reply: bool = False, model: str | agents.Model | None = None) -> agents.Agent",
     "The interview agent: the interview prompt for the client's topic list and questions.", true},
    kBuild<2>, "Interview Agent",
    "Agente de entrevista que faz as perguntas necessárias e reúne as informações do cliente.",
    interview_instructions, nullptr, kBuildAgent,
};

// ----- answer --------------------------------------------------------------------------------
constexpr Param kAnswerParams[] = {
    {"answer_template", Check::Str, Default::EmptyText},
    {"context_defaults_values", Check::DictOrNone, Default::None},
    {"context_defaults_announce_template", Check::StrOrNone, Default::None},
    CX_COMMON_PARAMS};

// The context defaults may be None and are handed on as None, so telling no defaults from an empty
// dict is left to the prompt getter. Scheduling and onboarding instead turn a None list into an
// empty one.
nb::object answer_instructions(const nb::handle* a) {
    return cx::call_kw(cx::here::seam<"get_answer_prompt">(), {},
                       {{id<"answer_template">(), a[0]},
                        {id<"context_defaults_values">(), a[1]},
                        {id<"context_defaults_announce_template">(), a[2]}});
}

// Three parameters come before the shared ones, so kBuild<3> reads tools at index 3 and model at
// index 7, the last of eight.
constexpr Factory kAnswer = {
    {"create_answer_agent", kAnswerParams,
     "def create_answer_agent(*, answer_template: str = '', context_defaults_values: dict[str, "
     "typing.Any] | None = None, context_defaults_announce_template: str | None = None, "
     "tools: list | None = None, guardrails: list | None = None, style_instructions: str = '', "
     "single_reply: bool = False, model: str | agents.Model | None = None) -> agents.Agent",
     "The answer agent: the answer prompt for the client's answer template and context defaults.", true},
    kBuild<3>, "Answer Agent",
    "Agente de resposta que elabora a resposta final ao cliente com base nas informações reunidas.",
    answer_instructions, nullptr, kBuildAgent,
};

// ----- confirmation --------------------------------------------------------------------------
constexpr Param kConfirmationParams[] = {
    {"confirmation_about", Check::Str, Default::EmptyText},
    {"confirmation_template", Check::Str, Default::EmptyText},
    {"confirmation_format", Check::Str, Default::EmptyText},
    CX_COMMON_PARAMS};

// All three values are text with an empty default, so the getter is called even when the caller
// gave none of them and then receives three empty strings.
nb::object confirmation_instructions(const nb::handle* a) {
    return cx::call_kw(cx::here::seam<"get_confirmation_prompt">(), {},
                       {{id<"confirmation_about">(), a[0]},
                        {id<"confirmation_template">(), a[1]},
                        {id<"confirmation_format">(), a[2]}});
}

// Three parameters of its own again, hence kBuild<3>. The name is fixed here and cannot be set by
// the caller, unlike in the triage and usage factories.
constexpr Factory kConfirmation = {
    {"create_confirmation_agent", kConfirmationParams,
     "def create_confirmation_agent(*, confirmation_about: str = '', "
     "confirmation_template: str = '', confirmation_format: str = '', tools: list | None = None, "
     "guardrails: list | None = None, style_instructions: str = '', single_reply: bool = False, "
     "model: str | agents.Model | None = None) -> agents.Agent",
     "The confirmation agent: the confirmation prompt for the client's scope, template and format.", true},
    kBuild<3>, "Confirmation Agent",
    "Agente de confirmação que verifica com o cliente os dados antes de prosseguir.",
    confirmation_instructions, nullptr, kBuildAgent,
};

// ----- scheduling ----------------------------------------------------------------------------
constexpr Param kSchedulingParams[] = {
    {"scheduling_about", Check::Str, Default::EmptyText},
    {"scheduling_template", Check::Str, Default::EmptyText},
    {"scheduling_format", Check::Str, Default::EmptyText},
    CX_COMMON_PARAMS,
    {"allow_create", Check::Any, Default::True},
    {"allow_reschedule", Check::Any, Default::True},
    {"allow_cancel", Check::Any, Default::True},
    {"locations", Check::ListOrNone, Default::None},
};
// Positions in kSchedulingParams. Three own parameters and five shared ones fill 0 to 7, so the
// flags take 8, 9 and 10 and locations takes 11. Adding a row to CX_COMMON_PARAMS moves
// kAllowCreate and what follows it, and the compiler does not notice a stale number.
enum { kSchedTools = 3, kAllowCreate = 8, kAllowReschedule, kAllowCancel, kLocations };

// The permission flags by keyword, as the scheduling tools module takes them.
nb::object call_with_flags(nb::handle fn, std::initializer_list<nb::handle> positional, const nb::handle* a) {
    // The flags are declared with Check::Any, so a caller may pass None or another object. Each is
    // reduced to a real bool here, and the prompt labels and the tool filter then get the same
    // reading of it.
    return cx::call_kw(fn, positional,
                       {{id<"allow_create">(), nb::bool_(cx::truthy(a[kAllowCreate]))},
                        {id<"allow_reschedule">(), nb::bool_(cx::truthy(a[kAllowReschedule]))},
                        {id<"allow_cancel">(), nb::bool_(cx::truthy(a[kAllowCancel]))}});
}

// Instructions and tools are produced by separate callbacks from the same flags. With allow_cancel
// false, the prompt receives cancel_appointment among its disabled actions, and scheduling_tools
// removes the tool of that name.
nb::object scheduling_instructions(const nb::handle* a) {
    nb::object disabled = call_with_flags(cx::mod_attr<"corvexa.agents.slotwork", "disabled_action_labels">(), {}, a);
    // None becomes a new empty list, so the getter receives a list either way and no list is
    // shared between calls.
    nb::object locations = a[kLocations].is_none() ? nb::object(nb::list()) : nb::borrow(a[kLocations]);
    return cx::call_kw(cx::here::seam<"get_scheduling_prompt">(), {},
                       {{id<"scheduling_about">(), a[0]},
                        {id<"scheduling_template">(), a[1]},
                        {id<"scheduling_format">(), a[2]},
                        {id<"disabled_actions">(), disabled},
                        {id<"locations">(), locations}});
}

// No tools means the stub scheduling tools. A host's own tools pass through the same permission
// filter: a replacement tool under a write name must not outlive a disabled action that the
// prompt tells the agent it cannot perform.
nb::object scheduling_tools(const nb::handle* a) {
    // Only None selects the stub tools. An empty list is taken as the caller's choice and gives an
    // agent without tools.
    nb::object base = a[kSchedTools].is_none() ? cx::attr(cx::mod<"corvexa.agents.slotwork">(), id<"SLOTWORK">())
                                               : nb::borrow(a[kSchedTools]);
    // The filter runs even when every action is allowed. It then returns a copy, so the agent does
    // not receive the module's own SLOTWORK list.
    return call_with_flags(cx::mod_attr<"corvexa.agents.slotwork", "filter_slotwork">(), {base}, a);
}

// Matches kBuild<3> except for the tools row, which takes the result of scheduling_tools instead
// of the raw argument. The numbers 4 to 7 are guardrails, style_instructions, single_reply and
// model. The flags and locations have no row: they act only through the two callbacks and are not
// keywords of _build_agent.
constexpr Pass kSchedulingBuild[] = {
    {"name", Pass::FixedName},
    {"instructions", Pass::Instructions},
    {"handoff_description", Pass::HandoffDescription},
    {"handoffs", Pass::None},
    {"tools", Pass::Tools},
    {"guardrails", Pass::Param, 4},
    {"style_instructions", Pass::Param, 5},
    {"single_reply", Pass::Truth, 6},
    {"model", Pass::Param, 7},
};

// The one factory here that fills the tools callback; it goes together with the Pass::Tools row in
// kSchedulingBuild, and neither is of use without the other.
constexpr Factory kScheduling = {
    {"create_scheduling_agent", kSchedulingParams,
     "def create_scheduling_agent(*, scheduling_about: str = '', scheduling_template: str = '', "
     "scheduling_format: str = '', tools: list | None = None, guardrails: list | None = None, "
     "style_instructions: str = '', single_reply: bool = False, "
     "model: str | agents.Model | None = None, allow_create: bool = True, "
     "allow_reschedule: bool = True, allow_cancel: bool = True, "
     "locations: list | None = None) -> agents.Agent",
     "The scheduling agent: the stub scheduling tools (or the given tools) without the disabled write "
     "actions, and the scheduling prompt naming the same disabled actions and the locations.",
     true},
    kSchedulingBuild, "Scheduling Agent",
    "Agente de agendamento que consulta horários e marca, remarca ou cancela atendimentos.",
    scheduling_instructions, scheduling_tools, kBuildAgent,
};

// ----- onboarding ----------------------------------------------------------------------------
constexpr Param kOnboardingParams[] = {{"required_fields", Check::ListOrNone, Default::None}, CX_COMMON_PARAMS};

// None becomes an empty list, so an agent made without required fields still gets its prompt from
// the getter. A given list is passed on as the same object, in the caller's order.
nb::object onboarding_instructions(const nb::handle* a) {
    nb::object fields = a[0].is_none() ? nb::object(nb::list()) : nb::borrow(a[0]);
    return cx::call_kw(cx::here::seam<"get_onboarding_prompt">(), {}, {{id<"required_fields">(), fields}});
}

// One parameter of its own, so the shared ones run from index 1 (tools) to index 5 (model), six in
// all.
constexpr Factory kOnboarding = {
    {"create_onboarding_agent", kOnboardingParams,
     "def create_onboarding_agent(*, "
     "required_fields: list[corvexa.prompts.onboarding.OnboardingField] | None = None, "
     "tools: list | None = None, guardrails: list | None = None, style_instructions: str = '', "
     "single_reply: bool = False, model: str | agents.Model | None = None) -> agents.Agent",
     "The onboarding agent: the onboarding prompt asking for the required fields in their order.", true},
    kBuild<1>, "Onboarding Agent",
    "Agente de cadastro que recebe novos clientes e coleta os dados obrigatórios do cadastro.",
    onboarding_instructions, nullptr, kBuildAgent,
};

#undef CX_COMMON_PARAMS

}  // namespace

// Loading this module also loads the shared factory module, the six prompt modules and the
// slotwork module, since their attributes are copied here. A failure in one of them makes this
// import fail as well.
CX_MODULE_INIT(specialists, m) {
    m.doc() = "Flow, interview, answer, confirmation, scheduling and onboarding agent factories.";
    nb::handle factory = cx::mod<"corvexa.agents._factory">();
    nb::object agent_t = cx::attr(factory, id<"AgentT">());
    m.attr("AgentT") = agent_t;
    m.attr("_build_agent") = cx::attr(factory, id<"_build_agent">());
    // The six type names are aliases of one object, so an isinstance test against one of them
    // cannot tell the specialists apart.
    for (const char* type : {"FlowAgent", "InterviewAgent", "AnswerAgent", "ConfirmationAgent", "SchedulingAgent",
                             "OnboardingAgent"})
        m.attr(type) = agent_t;
    // The getters are copied onto this module, and the instruction functions read them from here.
    // Replacing get_flow_prompt on this module changes later agents; replacing it in
    // corvexa.prompts.flow after this import does not.
    m.attr("get_flow_prompt") = cx::attr(cx::mod<"corvexa.prompts.flow">(), id<"get_flow_prompt">());
    m.attr("get_interview_prompt") = cx::attr(cx::mod<"corvexa.prompts.interview">(), id<"get_interview_prompt">());
    m.attr("get_answer_prompt") = cx::attr(cx::mod<"corvexa.prompts.answer">(), id<"get_answer_prompt">());
    m.attr("get_confirmation_prompt") =
        cx::attr(cx::mod<"corvexa.prompts.confirmation">(), id<"get_confirmation_prompt">());
    m.attr("get_scheduling_prompt") = cx::attr(cx::mod<"corvexa.prompts.scheduling">(), id<"get_scheduling_prompt">());
    m.attr("get_onboarding_prompt") = cx::attr(cx::mod<"corvexa.prompts.onboarding">(), id<"get_onboarding_prompt">());
    // Re-exported for importers. The scheduling callbacks take both functions from the slotwork
    // module, so replacing these two attributes here does not change what create_scheduling_agent
    // does.
    m.attr("filter_slotwork") = cx::mod_attr<"corvexa.agents.slotwork", "filter_slotwork">();
    m.attr("disabled_action_labels") = cx::mod_attr<"corvexa.agents.slotwork", "disabled_action_labels">();

    // The template argument is the number of parameter rows: the factory's own plus the five
    // shared ones. Flow and interview have 2 + 5 = 7.
    cx::factory::define<7>(m, kFlow);
    cx::factory::define<7>(m, kInterview);
    // Answer and confirmation have three rows of their own, 3 + 5 = 8.
    cx::factory::define<8>(m, kAnswer);
    cx::factory::define<8>(m, kConfirmation);
    // Scheduling adds four rows after the shared ones, 3 + 5 + 4 = 12.
    cx::factory::define<12>(m, kScheduling);
    cx::factory::define<6>(m, kOnboarding);
}
