// The host's door into the system: build a client's agent network from its folder of YAML
// templates, and run conversation turns through it, whole or streamed.
#include "cx/init.hpp"

#include "network_parts/common.hpp"
#include "network_parts/runtime.hpp"
#include "network_parts/builder.hpp"
#include "network_parts/factories.hpp"

namespace {
namespace nb = nanobind;
using cx::id;

// `from <module> import <names...>` into module `m`.
void import_names(nb::module_& m, const char* module, std::initializer_list<const char*> names) {
    // Attributes are read one by one, so a name the module lacks raises here and stops the import
    // of corvexa.network.
    nb::object mod = cx::import(module);
    for (const char* n : names) m.attr(n) = mod.attr(n);
}

}  // namespace

// The names bound here are more than imports: builder.hpp looks up factories, loaders and Path on
// this module at the moment it uses them. Replacing an attribute therefore changes later builds,
// and removing one that is still in use shows up only when a network is built.
CX_MODULE_INIT(network, m) {
    m.doc() = "Agent networks: built from a client's YAML templates, run turn by turn.";
    // What the module takes from other components when it loads, in this order; a missing one
    // fails the import.
    for (const char* mod : {"logging", "os", "dataclasses", "pathlib", "typing"}) m.attr(mod) = cx::import(mod);
    import_names(m, "dataclasses", {"dataclass", "field"});
    import_names(m, "pathlib", {"Path"});
    import_names(m, "typing", {"TYPE_CHECKING", "Any", "Awaitable", "Callable", "Dict", "List", "Optional", "cast"});
    import_names(m, "corvexa._history", {"HistoryWindow", "apply_pre_run_hook"});
    // build_agents finds the create_* functions by the strings in its kAgents table, so a factory
    // renamed here must be renamed there too.
    import_names(m, "corvexa.agents",
                 {"AnswerAgent", "ConfirmationAgent", "EscalationAgent", "FarewellAgent", "FeedbackAgent", "FlowAgent",
                  "InterviewAgent", "KnowledgeAgent", "OnboardingAgent", "SchedulingAgent", "TriageAgent",
                  "UsageAgent", "configure_feedback_storage", "create_answer_agent", "create_confirmation_agent",
                  "create_escalation_agent", "create_farewell_agent", "create_feedback_agent", "create_flow_agent",
                  "create_interview_agent", "create_knowledge_agent", "create_onboarding_agent",
                  "create_scheduling_agent", "create_triage_agent", "create_usage_agent"});
    // context_init calls this for the settings whose default_model is the last resort of
    // model_for.
    import_names(m, "corvexa.config", {"get_config"});
    import_names(m, "corvexa.guardrails", {"get_guardrails_for_agent", "load_guardrail_config", "set_guardrails_client"});
    import_names(m, "corvexa.models",
                 {"AccessFilter", "AccessFilterResolver", "FilteredPromptSection", "FilteredTool", "UserContext"});
    import_names(m, "corvexa.multiagent.metadata", {"AgentMetadata"});
    import_names(m, "corvexa.prompts.escalation", {"format_escalation_channels", "format_escalation_triggers"});
    // load_agent_configs and context_init call these loaders with the client's name, and
    // onboarding_fields calls load_onboarding_config while the onboarding agent is being built.
    import_names(m, "corvexa.templates",
                 {"AgentStyleConfig", "configure_template_manager", "load_access_config", "load_answer_config",
                  "load_confirmation_config", "load_escalation_config", "load_feedback_config", "load_flow_config",
                  "load_interview_config", "load_knowledge_config", "load_mcp_config", "load_multiagent_config",
                  "load_onboarding_config", "load_provider_config", "load_scheduling_config", "load_style_config",
                  "load_triage_config", "load_usage_config"});

    // The three groups register on the same module object, after the imported names are in place.
    net_runtime::register_all(m);
    net_builder::register_all(m);
    net_factories::register_all(m);
}
