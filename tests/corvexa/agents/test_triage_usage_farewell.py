"""Triage, usage and farewell agent factories, the shared build routine, and real turns."""

import pytest
from agents import (
    Agent,
    GuardrailFunctionOutput,
    InputGuardrail,
    InputGuardrailTripwireTriggered,
    Runner,
    input_guardrail,
)
from agents.testing import ScriptedModel, assistant_message, function_call

import corvexa.agents as pkg
from corvexa.agents import _factory, farewell, triage, usage
from corvexa.prompts import get_farewell_prompt, get_triage_prompt
from corvexa.prompts.usage import get_usage_prompt

SINGLE_REPLY = (
    "\n\nIMPORTANTE: Após fornecer sua resposta, transfira IMEDIATAMENTE para o triage_agent. "
    "Você só pode dar UMA resposta antes de transferir."
)


@pytest.fixture
def calls(monkeypatch):
    """Records what each factory hands to the build routine and the prompt getters."""
    log = []

    def fake_build(**kw):
        log.append(("build", kw))
        return "agent"

    def getter(name):
        def fake(*args, **kw):
            log.append((name, args, kw))
            return f"<{name}>"

        return fake

    for mod in (triage, usage, farewell):
        monkeypatch.setattr(mod, "_build_agent", fake_build)
    monkeypatch.setattr(triage, "get_triage_prompt", getter("triage"))
    monkeypatch.setattr(usage, "get_usage_prompt", getter("usage"))
    monkeypatch.setattr(farewell, "get_farewell_prompt", getter("farewell"))
    return log


def test_package_exports_one_agent_type():
    assert pkg.TriageAgent is pkg.UsageAgent is pkg.FarewellAgent is _factory.AgentT is Agent
    assert pkg.create_triage_agent is triage.create_triage_agent


@pytest.mark.parametrize(
    ("kwargs", "getter_call", "instructions"),
    [
        ({"keywords_text": "k"}, ("triage", ("k",), {}), "<triage>"),
        ({"keywords_text": "k", "custom_instructions": ""}, ("triage", ("k",), {}), "<triage>"),
        (
            {"keywords_text": "k", "custom_instructions": "C", "custom_prompt_prefix": "P", "custom_prompt_suffix": "S"},
            None,
            "P\n\nC\n\nS",
        ),
        ({"custom_prompt_prefix": "  ", "custom_prompt_suffix": ""}, ("triage", ("",), {}), "  \n\n<triage>"),
    ],
)
def test_triage_instructions(calls, kwargs, getter_call, instructions):
    assert triage.create_triage_agent(**kwargs) == "agent"
    assert [c for c in calls if c[0] != "build"] == ([getter_call] if getter_call else [])
    kind, kw = calls[-1]
    assert list(kw) == [
        "name", "instructions", "handoff_description", "handoffs", "tools", "guardrails", "style_instructions", "model",
    ]
    assert kw["instructions"] == instructions
    assert kw["name"] == "Triage Agent"
    assert kw["handoff_description"] == (
        "Agente de triagem que encaminha a solicitacao do cliente para o agente apropriado."
    )


@pytest.mark.parametrize(
    ("kwargs", "getter_call", "instructions"),
    [
        ({}, None, usage.DEFAULT_USAGE_INSTRUCTIONS),
        (
            {"faq_text": "F"},
            ("usage", (), {"description": "", "contact_channels_text": "", "faq_text": "F", "how_to_order": "",
                           "system_context": ""}),
            "<usage>",
        ),
        ({"custom_instructions": "C", "yaml_instructions": "Y", "faq_text": "F"}, None, "C\n\nY"),
        ({"yaml_instructions": "Y"}, None, usage.DEFAULT_USAGE_INSTRUCTIONS + "\n\nY"),
    ],
)
def test_usage_instructions(calls, kwargs, getter_call, instructions):
    usage.create_usage_agent(**kwargs)
    assert [c for c in calls if c[0] != "build"] == ([getter_call] if getter_call else [])
    kw = calls[-1][1]
    assert list(kw) == [
        "name", "instructions", "handoff_description", "handoffs", "tools", "guardrails", "style_instructions",
        "single_reply", "model",
    ]
    assert kw["instructions"] == instructions
    assert (kw["name"], kw["single_reply"]) == ("Usage Agent", False)
    assert kw["handoff_description"] == "Agente de uso que responde perguntas sobre como usar o sistema."


@pytest.mark.parametrize(("value", "expected"), [(1, True), ([], False), ("x", True)])
def test_usage_single_reply_is_a_boolean(calls, value, expected):
    usage.create_usage_agent(single_reply=value)
    assert calls[-1][1]["single_reply"] is expected


def test_farewell_passes_no_tools_and_no_single_reply(calls):
    farewell.create_farewell_agent()
    assert calls[0] == ("farewell", (), {"custom_message": None})
    kw = calls[1][1]
    assert list(kw) == [
        "name", "instructions", "handoff_description", "handoffs", "guardrails", "style_instructions", "model",
    ]
    assert (kw["instructions"], kw["handoffs"], kw["name"]) == ("<farewell>", None, "Farewell Agent")
    calls.clear()
    farewell.create_farewell_agent(custom_message="Tchau!", custom_instructions="Só isso.")
    assert calls[0][1]["instructions"] == "Só isso."


class MyStr(str):
    pass


@pytest.mark.parametrize(
    ("factory", "kwargs", "param"),
    [
        (triage.create_triage_agent, {"keywords_text": None}, "keywords_text"),
        (triage.create_triage_agent, {"tools": ()}, "tools"),
        (triage.create_triage_agent, {"custom_prompt_suffix": MyStr("x")}, "custom_prompt_suffix"),
        (usage.create_usage_agent, {"faq_text": None}, "faq_text"),
        (usage.create_usage_agent, {"handoffs": [], "name": MyStr("U")}, "name"),
        (farewell.create_farewell_agent, {"guardrails": ()}, "guardrails"),
        (farewell.create_farewell_agent, {"custom_message": 3}, "custom_message"),
    ],
)
def test_argument_types_are_checked_before_anything(calls, factory, kwargs, param):
    with pytest.raises(TypeError, match=param):
        factory(**kwargs)
    assert calls == []


def test_build_routine_makes_a_real_agent():
    handoffs = [Agent(name="Other")]

    def plain_guard(ctx, agent, input):
        return GuardrailFunctionOutput(output_info=None, tripwire_triggered=False)

    agent = usage.create_usage_agent(
        handoffs=handoffs,
        guardrails=[plain_guard],
        style_instructions="\n\nEstilo: informal.",
        single_reply=True,
        model="gpt-test",
    )
    assert isinstance(agent, Agent)
    assert agent.instructions == usage.DEFAULT_USAGE_INSTRUCTIONS + "\n\nEstilo: informal." + SINGLE_REPLY
    assert agent.handoffs == handoffs and agent.handoffs is not handoffs
    assert agent.model == "gpt-test"
    assert [type(g) for g in agent.input_guardrails] == [InputGuardrail]
    agent.handoffs = []  # the network rewires handoffs after building

    bare = farewell.create_farewell_agent(model="")
    assert (bare.handoffs, bare.tools, bare.input_guardrails, bare.model) == ([], [], [], None)
    assert bare.instructions == get_farewell_prompt(custom_message=None)
    assert "Até logo" in bare.instructions
    assert "Tchau, até amanhã!" in get_farewell_prompt(custom_message="Tchau, até amanhã!")


def test_prompt_getters_are_portuguese_and_checked():
    assert "vendas -> Usage Agent" in get_triage_prompt("vendas -> Usage Agent")
    assert "Você é" in get_triage_prompt("")
    prompt = get_usage_prompt(description="D", contact_channels_text="", faq_text="FAQ", how_to_order="",
                              system_context="")
    assert "D" in prompt and "FAQ" in prompt and "[CANAIS DE CONTATO]" not in prompt
    with pytest.raises(TypeError, match="faq_text"):
        get_usage_prompt(faq_text=None)
    with pytest.raises(TypeError, match="custom_message"):
        get_farewell_prompt(custom_message=b"x")


async def test_triage_hands_off_to_usage_in_a_real_turn():
    specialist = usage.create_usage_agent(
        faq_text="Como troco a senha? Pelo menu Conta.",
        model=ScriptedModel([[assistant_message("Vá em Conta > Senha.")]]),
    )
    goodbye = farewell.create_farewell_agent(model=ScriptedModel([]))
    entry = triage.create_triage_agent(
        keywords_text="senha, login -> Usage Agent",
        handoffs=[specialist, goodbye],
        model=ScriptedModel([[function_call("transfer_to_usage_agent", {}, call_id="h1")]]),
    )
    result = await Runner.run(entry, "como troco minha senha?")
    assert result.last_agent is specialist
    assert result.final_output == "Vá em Conta > Senha."


async def test_triage_guardrail_trips_the_run():
    @input_guardrail
    async def block_everything(ctx, agent, input):
        return GuardrailFunctionOutput(output_info="fora do escopo", tripwire_triggered=True)

    entry = triage.create_triage_agent(
        guardrails=[block_everything], model=ScriptedModel([[assistant_message("nunca")]])
    )
    with pytest.raises(InputGuardrailTripwireTriggered):
        await Runner.run(entry, "oi")


@pytest.mark.parametrize(
    ("factory", "kwargs"),
    [
        (triage.create_triage_agent, {"keywords_text": "a\ud800b", "custom_prompt_suffix": "a\ud800b"}),
        (usage.create_usage_agent, {"faq_text": "a\ud800b", "yaml_instructions": "a\ud800b"}),
        (farewell.create_farewell_agent, {"custom_message": "a\ud800b"}),
    ],
    ids=["triage", "usage", "farewell"],
)
def test_lone_surrogates_in_configured_text_reach_the_instructions(factory, kwargs):
    agent = factory(**kwargs)
    assert isinstance(agent, Agent)
    assert agent.instructions.count("a\ud800b") == len(kwargs)
