"""The specialist guardrail agent: its prompt, configuration, tools and guardrail."""

import dataclasses

import pytest
from agents import Agent, InputGuardrail, InputGuardrailTripwireTriggered, Runner

import corvexa.guardrails as guardrails
from corvexa.guardrails import sagekit
from corvexa.guardrails.specialist import (
    DEFAULT_SCOPE,
    SPECIALIST_PROMPT_TEMPLATE,
    SpecialistConfig,
    SpecialistVerdict,
    build_specialist_agent,
    make_specialist_guardrail,
)
from tests.support.scripted import say, scripted_model


def verdict_json(decision, risk="low", rule=6):
    return SpecialistVerdict(decision=decision, risk=risk, rule=rule, reason="ok").model_dump_json()


def test_package_reexports():
    assert guardrails.SpecialistConfig is SpecialistConfig
    assert set(guardrails.__all__) >= {"SPECIALIST_PROMPT_TEMPLATE", "build_specialist_agent"}


def test_config_defaults():
    config = SpecialistConfig()
    assert config.scope == DEFAULT_SCOPE and config.model is None
    assert dataclasses.is_dataclass(config) and SpecialistConfig.__module__ == "corvexa.guardrails.specialist"
    assert "{scope}" in SPECIALIST_PROMPT_TEMPLATE


def test_build_specialist_agent():
    agent = build_specialist_agent(SpecialistConfig(scope="Faturas de energia"))
    assert isinstance(agent, Agent) and agent.name == "Specialist Guardrail"
    assert "TENANT SCOPE:\nFaturas de energia\n" in agent.instructions and "{scope}" not in agent.instructions
    assert agent.tools == [sagekit.detect_pii, sagekit.classify_intent]
    assert agent.output_type is SpecialistVerdict
    assert build_specialist_agent(enable_tools=False).tools == []
    assert build_specialist_agent(model="gpt-x").model == "gpt-x"
    with pytest.raises(TypeError, match="config"):
        build_specialist_agent({"scope": "x"})
    with pytest.raises(TypeError, match="model"):
        build_specialist_agent(model=5)


def test_verdict_validates():
    assert SpecialistVerdict.model_validate_json(verdict_json("block", "high", 2)).rule == 2
    with pytest.raises(Exception):
        SpecialistVerdict(decision="deny", risk="low", rule=1, reason="x")


@pytest.mark.parametrize("decision, trips", [("block", True), ("allow", False), ("escalate", False)])
async def test_guardrail_runs_the_specialist_and_trips_on_block(decision, trips):
    judge = build_specialist_agent(model=scripted_model(say(verdict_json(decision, rule=2 if trips else 6))))
    guardrail = make_specialist_guardrail(agent=judge)
    assert isinstance(guardrail, InputGuardrail)
    answering = Agent(name="Answer", instructions="answer", model=scripted_model(say("Olá!")), input_guardrails=[guardrail])
    if trips:
        with pytest.raises(InputGuardrailTripwireTriggered) as info:
            await Runner.run(answering, "meu cpf é 123.456.789-09")
        assert info.value.guardrail_result.output.output_info.decision == "block"
    else:
        result = await Runner.run(answering, "bom dia")
        assert result.final_output == "Olá!"
        assert result.input_guardrail_results[0].output.output_info.decision == decision
