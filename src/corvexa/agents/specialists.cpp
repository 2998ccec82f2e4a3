// The specialist agents of the conversation network: flow, interview, answer, confirmation,
// scheduling and onboarding. Each builds its instructions with its prompt module and hands
// them to the shared build routine.
#include "cx/py.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

constexpr const char* kModule = "corvexa.agents.specialists";

// Looked up on this module at each call, so a bound name can be replaced.
nb::object self_attr(const char* name) { return cx::import(kModule).attr(name); }

void check_common(nb::handle tools, nb::handle guardrails, nb::handle style_instructions) {
    cx::check_exact_or_none(tools, &PyList_Type, "tools");
    cx::check_exact_or_none(guardrails, &PyList_Type, "guardrails");
    cx::check_str(style_instructions, "style_instructions");
}

nb::object build(const char* name, nb::object instructions, const char* handoff_description, nb::object tools,
                 nb::object guardrails, nb::object style_instructions, bool single_reply, nb::object model) {
    return self_attr("_build_agent")("name"_a = name, "instructions"_a = instructions,
                                     "handoff_description"_a = handoff_description, "handoffs"_a = nb::none(),
                                     "tools"_a = tools, "guardrails"_a = guardrails,
                                     "style_instructions"_a = style_instructions, "single_reply"_a = single_reply,
                                     "model"_a = model);
}

nb::object create_flow_agent(nb::object flow_template, nb::object flow_keywords, nb::object tools,
                             nb::object guardrails, nb::object style_instructions, nb::object single_reply,
                             nb::object model) {
    cx::check_str(flow_template, "flow_template");
    cx::check_str(flow_keywords, "flow_keywords");
    check_common(tools, guardrails, style_instructions);
    bool single = cx::truthy(single_reply);
    nb::object text = self_attr("get_flow_prompt")("flow_template"_a = flow_template,
                                                   "flow_keywords"_a = flow_keywords);
    return build("Flow Agent", text,
                 "Agente de fluxo que identifica o tópico do atendimento e conduz o cliente à entrevista.", tools,
                 guardrails, style_instructions, single, model);
}

nb::object create_interview_agent(nb::object interview_template, nb::object interview_questions, nb::object tools,
                                  nb::object guardrails, nb::object style_instructions, nb::object single_reply,
                                  nb::object model) {
    cx::check_str(interview_template, "interview_template");
    cx::check_str(interview_questions, "interview_questions");
    check_common(tools, guardrails, style_instructions);
    bool single = cx::truthy(single_reply);
    nb::object text = self_attr("get_interview_prompt")("interview_template"_a = interview_template,
                                                        "interview_questions"_a = interview_questions);
    return build("Interview Agent", text,
                 "Agente de entrevista que faz as perguntas necessárias e reúne as informações do cliente.", tools,
                 guardrails, style_instructions, single, model);
}

nb::object create_answer_agent(nb::object answer_template, nb::object context_defaults_values,
                               nb::object context_defaults_announce_template, nb::object tools,
                               nb::object guardrails, nb::object style_instructions, nb::object single_reply,
                               nb::object model) {
    cx::check_str(answer_template, "answer_template");
    cx::check_exact_or_none(context_defaults_values, &PyDict_Type, "context_defaults_values");
    cx::check_exact_or_none(context_defaults_announce_template, &PyUnicode_Type,
                            "context_defaults_announce_template");
    check_common(tools, guardrails, style_instructions);
    bool single = cx::truthy(single_reply);
    nb::object text = self_attr("get_answer_prompt")(
        "answer_template"_a = answer_template, "context_defaults_values"_a = context_defaults_values,
        "context_defaults_announce_template"_a = context_defaults_announce_template);
    return build("Answer Agent", text,
                 "Agente de resposta que elabora a resposta final ao cliente com base nas informações reunidas.",
                 tools, guardrails, style_instructions, single, model);
}

nb::object create_confirmation_agent(nb::object confirmation_about, nb::object confirmation_template,
                                     nb::object confirmation_format, nb::object tools, nb::object guardrails,
                                     nb::object style_instructions, nb::object single_reply, nb::object model) {
    cx::check_str(confirmation_about, "confirmation_about");
    cx::check_str(confirmation_template, "confirmation_template");
    cx::check_str(confirmation_format, "confirmation_format");
    check_common(tools, guardrails, style_instructions);
    bool single = cx::truthy(single_reply);
    nb::object text = self_attr("get_confirmation_prompt")("confirmation_about"_a = confirmation_about,
                                                           "confirmation_template"_a = confirmation_template,
                                                           "confirmation_format"_a = confirmation_format);
    return build("Confirmation Agent", text,
                 "Agente de confirmação que verifica com o cliente os dados antes de prosseguir.", tools, guardrails,
                 style_instructions, single, model);
}

nb::object create_scheduling_agent(nb::object scheduling_about, nb::object scheduling_template,
                                   nb::object scheduling_format, nb::object tools, nb::object guardrails,
                                   nb::object style_instructions, nb::object single_reply, nb::object model,
                                   nb::object allow_create, nb::object allow_reschedule, nb::object allow_cancel,
                                   nb::object locations) {
    cx::check_str(scheduling_about, "scheduling_about");
    cx::check_str(scheduling_template, "scheduling_template");
    cx::check_str(scheduling_format, "scheduling_format");
    check_common(tools, guardrails, style_instructions);
    cx::check_exact_or_none(locations, &PyList_Type, "locations");
    bool single = cx::truthy(single_reply);
    bool create = cx::truthy(allow_create), reschedule = cx::truthy(allow_reschedule),
         cancel = cx::truthy(allow_cancel);

    // No tools means the stub scheduling tools. A host's own tools pass through the same
    // permission filter: a replacement tool under a write name must not outlive a disabled
    // action that the prompt tells the agent it cannot perform.
    nb::object base = tools.is_none() ? cx::import("corvexa.agents.slotwork").attr("SLOTWORK") : tools;
    nb::object agent_tools = self_attr("filter_slotwork")(base, "allow_create"_a = create,
                                                          "allow_reschedule"_a = reschedule, "allow_cancel"_a = cancel);
    nb::object disabled = self_attr("disabled_action_labels")("allow_create"_a = create,
                                                              "allow_reschedule"_a = reschedule,
                                                              "allow_cancel"_a = cancel);
    nb::object text = self_attr("get_scheduling_prompt")(
        "scheduling_about"_a = scheduling_about, "scheduling_template"_a = scheduling_template,
        "scheduling_format"_a = scheduling_format, "disabled_actions"_a = disabled,
        "locations"_a = locations.is_none() ? nb::object(nb::list()) : locations);
    return build("Scheduling Agent", text,
                 "Agente de agendamento que consulta horários e marca, remarca ou cancela atendimentos.",
                 agent_tools, guardrails, style_instructions, single, model);
}

nb::object create_onboarding_agent(nb::object required_fields, nb::object tools, nb::object guardrails,
                                   nb::object style_instructions, nb::object single_reply, nb::object model) {
    cx::check_exact_or_none(required_fields, &PyList_Type, "required_fields");
    check_common(tools, guardrails, style_instructions);
    bool single = cx::truthy(single_reply);
    nb::object text = self_attr("get_onboarding_prompt")(
        "required_fields"_a = required_fields.is_none() ? nb::object(nb::list()) : required_fields);
    return build("Onboarding Agent", text,
                 "Agente de cadastro que recebe novos clientes e coleta os dados obrigatórios do cadastro.", tools,
                 guardrails, style_instructions, single, model);
}

}  // namespace

NB_MODULE(specialists, m) {
    m.doc() = "Flow, interview, answer, confirmation, scheduling and onboarding agent factories.";
    nb::object factory = cx::import("corvexa.agents._factory");
    nb::object agent_t = factory.attr("AgentT");
    m.attr("AgentT") = agent_t;
    m.attr("_build_agent") = factory.attr("_build_agent");
    for (const char* type : {"FlowAgent", "InterviewAgent", "AnswerAgent", "ConfirmationAgent", "SchedulingAgent",
                             "OnboardingAgent"})
        m.attr(type) = agent_t;
    for (const char* key : {"flow", "interview", "answer", "confirmation", "scheduling", "onboarding"}) {
        std::string getter = std::string("get_") + key + "_prompt";
        m.attr(getter.c_str()) = cx::import((std::string("corvexa.prompts.") + key).c_str()).attr(getter.c_str());
    }
    nb::object slotwork = cx::import("corvexa.agents.slotwork");
    m.attr("filter_slotwork") = slotwork.attr("filter_slotwork");
    m.attr("disabled_action_labels") = slotwork.attr("disabled_action_labels");

    m.def("create_flow_agent", &create_flow_agent, nb::kw_only(), "flow_template"_a.none() = "",
          "flow_keywords"_a.none() = "", "tools"_a.none() = nb::none(), "guardrails"_a.none() = nb::none(),
          "style_instructions"_a.none() = "", "single_reply"_a.none() = false, "model"_a.none() = nb::none(),
          nb::sig("def create_flow_agent(*, flow_template: str = '', flow_keywords: str = '', "
                  "tools: list | None = None, guardrails: list | None = None, style_instructions: str = '', "
                  "single_reply: bool = False, model: str | agents.Model | None = None) -> agents.Agent"),
          "The flow agent: the flow prompt for the client's topic list and routing keywords.");
    m.def("create_interview_agent", &create_interview_agent, nb::kw_only(), "interview_template"_a.none() = "",
          "interview_questions"_a.none() = "", "tools"_a.none() = nb::none(), "guardrails"_a.none() = nb::none(),
          "style_instructions"_a.none() = "", "single_reply"_a.none() = false, "model"_a.none() = nb::none(),
          nb::sig("def create_interview_agent(*, interview_template: str = '', interview_questions: str = '', "
                  "tools: list | None = None, guardrails: list | None = None, style_instructions: str = '', "
                  "single_reply: bool = False, model: str | agents.Model | None = None) -> agents.Agent"),
          "The interview agent: the interview prompt for the client's topic list and questions.");
    m.def("create_answer_agent", &create_answer_agent, nb::kw_only(), "answer_template"_a.none() = "",
          "context_defaults_values"_a.none() = nb::none(), "context_defaults_announce_template"_a.none() = nb::none(),
          "tools"_a.none() = nb::none(), "guardrails"_a.none() = nb::none(), "style_instructions"_a.none() = "",
          "single_reply"_a.none() = false, "model"_a.none() = nb::none(),
          nb::sig("def create_answer_agent(*, answer_template: str = '', context_defaults_values: dict[str, "
                  "typing.Any] | None = None, context_defaults_announce_template: str | None = None, "
                  "tools: list | None = None, guardrails: list | None = None, style_instructions: str = '', "
                  "single_reply: bool = False, model: str | agents.Model | None = None) -> agents.Agent"),
          "The answer agent: the answer prompt for the client's answer template and context defaults.");
    m.def("create_confirmation_agent", &create_confirmation_agent, nb::kw_only(),
          "confirmation_about"_a.none() = "", "confirmation_template"_a.none() = "",
          "confirmation_format"_a.none() = "", "tools"_a.none() = nb::none(), "guardrails"_a.none() = nb::none(),
          "style_instructions"_a.none() = "", "single_reply"_a.none() = false, "model"_a.none() = nb::none(),
          nb::sig("def create_confirmation_agent(*, confirmation_about: str = '', "
                  "confirmation_template: str = '', confirmation_format: str = '', tools: list | None = None, "
                  "guardrails: list | None = None, style_instructions: str = '', single_reply: bool = False, "
                  "model: str | agents.Model | None = None) -> agents.Agent"),
          "The confirmation agent: the confirmation prompt for the client's scope, template and format.");
    m.def("create_scheduling_agent", &create_scheduling_agent, nb::kw_only(), "scheduling_about"_a.none() = "",
          "scheduling_template"_a.none() = "", "scheduling_format"_a.none() = "", "tools"_a.none() = nb::none(),
          "guardrails"_a.none() = nb::none(), "style_instructions"_a.none() = "", "single_reply"_a.none() = false,
          "model"_a.none() = nb::none(), "allow_create"_a.none() = true, "allow_reschedule"_a.none() = true,
          "allow_cancel"_a.none() = true, "locations"_a.none() = nb::none(),
          nb::sig("def create_scheduling_agent(*, scheduling_about: str = '', scheduling_template: str = '', "
                  "scheduling_format: str = '', tools: list | None = None, guardrails: list | None = None, "
                  "style_instructions: str = '', single_reply: bool = False, "
                  "model: str | agents.Model | None = None, allow_create: bool = True, "
                  "allow_reschedule: bool = True, allow_cancel: bool = True, "
                  "locations: list | None = None) -> agents.Agent"),
          "The scheduling agent: the stub scheduling tools (or the given tools) without the disabled write "
          "actions, and the scheduling prompt naming the same disabled actions and the locations.");
    m.def("create_onboarding_agent", &create_onboarding_agent, nb::kw_only(), "required_fields"_a.none() = nb::none(),
          "tools"_a.none() = nb::none(), "guardrails"_a.none() = nb::none(), "style_instructions"_a.none() = "",
          "single_reply"_a.none() = false, "model"_a.none() = nb::none(),
          nb::sig("def create_onboarding_agent(*, "
                  "required_fields: list[corvexa.prompts.onboarding.OnboardingField] | None = None, "
                  "tools: list | None = None, guardrails: list | None = None, style_instructions: str = '', "
                  "single_reply: bool = False, model: str | agents.Model | None = None) -> agents.Agent"),
          "The onboarding agent: the onboarding prompt asking for the required fields in their order.");
}
