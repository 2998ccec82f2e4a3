"""Flow, interview, answer, confirmation, scheduling and onboarding agent factories."""

import json

import pytest
from agents import Agent, FunctionTool, Runner, function_tool
from agents.testing import ScriptedModel, assistant_message, function_call

import corvexa.agents as pkg
from corvexa.agents import _factory, slotwork, specialists, triage
from corvexa.prompts.answer import get_answer_prompt
from corvexa.prompts.confirmation import get_confirmation_prompt
from corvexa.prompts.flow import get_flow_prompt
from corvexa.prompts.interview import get_interview_prompt
from corvexa.prompts.onboarding import OnboardingField, get_onboarding_prompt
from corvexa.prompts.scheduling import get_scheduling_prompt

STYLE = "\n\nEstilo: cordial."
SINGLE_REPLY = _factory.SINGLE_REPLY_SUFFIX
COMMON = {"guardrails": None, "style_instructions": STYLE, "single_reply": True, "model": "gpt-test", "tools": []}
LOCATIONS = [
    {"id": "L1", "name": "Centro", "city": "São Paulo"},
    {"id": "L2", "name": "Zona Sul", "city": "Porto Alegre"},
]

# The keyword sets the network builder passes, the expected name and the prompt those inputs give.
CASES = [
    pytest.param(
        pkg.create_flow_agent,
        {"flow_template": "1. Vendas\n2. Suporte", "flow_keywords": "comprar -> vendas"},
        "Flow Agent",
        lambda: get_flow_prompt(flow_template="1. Vendas\n2. Suporte", flow_keywords="comprar -> vendas"),
        id="flow",
    ),
    pytest.param(
        pkg.create_interview_agent,
        {"interview_template": "1. Vendas", "interview_questions": "Qual o produto?"},
        "Interview Agent",
        lambda: get_interview_prompt(interview_template="1. Vendas", interview_questions="Qual o produto?"),
        id="interview",
    ),
    pytest.param(
        pkg.create_answer_agent,
        {
            "answer_template": "Resposta: {x}",
            "context_defaults_values": {"cidade": "Recife"},
            "context_defaults_announce_template": "Assumindo {cidade}.",
        },
        "Answer Agent",
        lambda: get_answer_prompt(
            answer_template="Resposta: {x}",
            context_defaults_values={"cidade": "Recife"},
            context_defaults_announce_template="Assumindo {cidade}.",
        ),
        id="answer",
    ),
    pytest.param(
        pkg.create_confirmation_agent,
        {"confirmation_about": "pedidos", "confirmation_template": "Confirma {pedido}?", "confirmation_format": "curto"},
        "Confirmation Agent",
        lambda: get_confirmation_prompt(
            confirmation_about="pedidos", confirmation_template="Confirma {pedido}?", confirmation_format="curto"
        ),
        id="confirmation",
    ),
    pytest.param(
        pkg.create_scheduling_agent,
        {
            "scheduling_about": "consultas",
            "scheduling_template": "T",
            "scheduling_format": "F",
            "allow_create": True,
            "allow_reschedule": False,
            "allow_cancel": True,
            "locations": LOCATIONS,
        },
        "Scheduling Agent",
        lambda: get_scheduling_prompt(
            scheduling_about="consultas",
            scheduling_template="T",
            scheduling_format="F",
            disabled_actions=["reschedule_appointment"],
            locations=LOCATIONS,
        ),
        id="scheduling",
    ),
    pytest.param(
        pkg.create_onboarding_agent,
        {"required_fields": [OnboardingField(name="cpf", prompt="Qual o seu CPF?", priority=1)]},
        "Onboarding Agent",
        lambda: get_onboarding_prompt([OnboardingField(name="cpf", prompt="Qual o seu CPF?", priority=1)]),
        id="onboarding",
    ),
]


def test_package_exports():
    names = ["FlowAgent", "InterviewAgent", "AnswerAgent", "ConfirmationAgent", "SchedulingAgent", "OnboardingAgent"]
    assert all(getattr(pkg, n) is _factory.AgentT is Agent for n in names)
    assert pkg.create_scheduling_agent is specialists.create_scheduling_agent


@pytest.mark.parametrize(("factory", "kwargs", "name", "prompt"), CASES)
def test_builder_keywords_build_the_prompt(factory, kwargs, name, prompt):
    agent = factory(**kwargs, **COMMON)
    assert isinstance(agent, Agent)
    assert agent.name == name
    assert agent.instructions == prompt() + STYLE + SINGLE_REPLY
    assert agent.handoff_description and agent.handoffs == [] and agent.model == "gpt-test"
    assert agent.output_type is None  # these agents talk to the user

    assert factory().name == name
    with pytest.raises(TypeError):
        factory(*kwargs.values())  # keyword-only


def test_defaults_feed_empty_inputs():
    assert pkg.create_flow_agent().instructions == get_flow_prompt()
    assert pkg.create_answer_agent().instructions == get_answer_prompt()
    assert pkg.create_onboarding_agent().instructions == get_onboarding_prompt([])
    assert pkg.create_scheduling_agent().instructions == get_scheduling_prompt()
    assert pkg.create_interview_agent().instructions == get_interview_prompt()
    assert pkg.create_confirmation_agent().instructions == get_confirmation_prompt()


@pytest.fixture
def calls(monkeypatch):
    log = []
    monkeypatch.setattr(specialists, "_build_agent", lambda **kw: log.append(kw))
    for key in ("flow", "interview", "answer", "confirmation", "scheduling", "onboarding"):
        monkeypatch.setattr(specialists, f"get_{key}_prompt", lambda **kw: log.append(kw) or "<p>")
    return log


class MyStr(str):
    pass


@pytest.mark.parametrize(
    ("factory", "kwargs", "param"),
    [
        (pkg.create_flow_agent, {"flow_keywords": None}, "flow_keywords"),
        (pkg.create_interview_agent, {"interview_questions": MyStr("q")}, "interview_questions"),
        (pkg.create_answer_agent, {"context_defaults_values": [("a", 1)]}, "context_defaults_values"),
        (pkg.create_answer_agent, {"context_defaults_announce_template": 3}, "context_defaults_announce_template"),
        (pkg.create_confirmation_agent, {"confirmation_format": None}, "confirmation_format"),
        (pkg.create_scheduling_agent, {"locations": tuple(LOCATIONS)}, "locations"),
        (pkg.create_scheduling_agent, {"tools": tuple(slotwork.SLOTWORK)}, "tools"),
        (pkg.create_onboarding_agent, {"required_fields": ()}, "required_fields"),
        (pkg.create_onboarding_agent, {"style_instructions": None}, "style_instructions"),
        (pkg.create_flow_agent, {"guardrails": ()}, "guardrails"),
    ],
)
def test_argument_types_are_checked_before_anything(calls, factory, kwargs, param):
    with pytest.raises(TypeError, match=param):
        factory(**kwargs)
    assert calls == []


def test_build_routine_is_called_by_keyword(calls):
    pkg.create_confirmation_agent(confirmation_about="a", guardrails=[], single_reply=1, model=None)
    prompt_kw, build_kw = calls
    assert prompt_kw == {"confirmation_about": "a", "confirmation_template": "", "confirmation_format": ""}
    assert build_kw == {
        "name": "Confirmation Agent", "instructions": "<p>", "handoff_description": build_kw["handoff_description"],
        "handoffs": None, "tools": None, "guardrails": [], "style_instructions": "", "single_reply": True,
        "model": None,
    }


def names(tools):
    return [getattr(t, "name", None) for t in tools]


@pytest.mark.parametrize(
    ("flags", "expected"),
    [
        ({}, ["list_available_slots", "create_appointment", "cancel_appointment", "reschedule_appointment"]),
        ({"allow_cancel": False}, ["list_available_slots", "create_appointment", "reschedule_appointment"]),
        ({"allow_create": 0, "allow_reschedule": None, "allow_cancel": ""}, ["list_available_slots"]),
    ],
)
def test_scheduling_tools_and_prompt_follow_the_flags(flags, expected):
    agent = pkg.create_scheduling_agent(**flags)
    assert names(agent.tools) == expected
    assert agent.tools is not slotwork.SLOTWORK
    disabled = slotwork.disabled_action_labels(**{k: bool(v) for k, v in flags.items()})
    assert agent.instructions == get_scheduling_prompt(disabled_actions=disabled)
    for action in disabled:
        assert action not in names(agent.tools)


def test_scheduling_given_tools_keep_their_order_but_lose_disabled_write_tools():
    @function_tool
    def create_appointment(slot_id: str) -> str:
        """Book."""
        return "ok"

    @function_tool
    def lookup_patient(cpf: str) -> str:
        """Find."""
        return "p1"

    given = [lookup_patient, create_appointment]
    assert pkg.create_scheduling_agent(tools=given).tools == given
    assert pkg.create_scheduling_agent(tools=given, allow_create=False).tools == [lookup_patient]
    assert pkg.create_scheduling_agent(tools=[]).tools == []
    assert given == [lookup_patient, create_appointment]


async def test_triage_hands_off_to_a_specialist_in_a_real_turn():
    flow_model = ScriptedModel([[assistant_message("Temos: 1. Vendas 2. Suporte. Qual deseja?")]])
    flow = pkg.create_flow_agent(flow_template="1. Vendas\n2. Suporte", flow_keywords="k", model=flow_model)
    interview = pkg.create_interview_agent(model=ScriptedModel([]))
    entry = triage.create_triage_agent(
        handoffs=[flow, interview],
        model=ScriptedModel([[function_call("transfer_to_flow_agent", {}, call_id="h1")]]),
    )
    result = await Runner.run(entry, "quero ajuda")
    assert result.last_agent is flow
    assert result.final_output == "Temos: 1. Vendas 2. Suporte. Qual deseja?"
    assert flow_model.calls[0].system_instructions == flow.instructions


async def test_scheduling_agent_calls_create_appointment_with_a_location():
    model = ScriptedModel(
        [
            [function_call("create_appointment", {"slot_id": "s9", "patient_id": "p1", "location_id": "L2"}, call_id="c1")],
            [assistant_message("Agendamento registrado na unidade Zona Sul.")],
        ]
    )
    agent = pkg.create_scheduling_agent(allow_cancel=False, locations=LOCATIONS, model=model)
    result = await Runner.run(agent, "quero marcar na Zona Sul")
    assert result.final_output == "Agendamento registrado na unidade Zona Sul."
    outputs = [item.output for item in result.new_items if hasattr(item, "output")]
    assert [json.loads(o) for o in outputs] == [
        {"status": "pending_client_persist", "operation": "create_appointment", "slot_id": "s9", "patient_id": "p1",
         "location_id": "L2"}
    ]
    offered = model.calls[0]
    assert all(isinstance(t, FunctionTool) for t in offered.tools)
    assert names(offered.tools) == ["list_available_slots", "create_appointment", "reschedule_appointment"]
    assert "id: L2" in offered.system_instructions and "[AÇÕES NÃO DISPONÍVEIS]" in offered.system_instructions
