"""Ordinary use of the public API, as a host writes it: checked by mypy --strict, never run."""

import logging
from dataclasses import dataclass
from typing import Any

import agents
from typing_extensions import assert_type

from corvexa import TASKFERRY_TOOLS
from corvexa.agents import (
    TriageAgent,
    UsageAgent,
    create_onboarding_agent,
    create_scheduling_agent,
    create_triage_agent,
    create_usage_agent,
)
from corvexa.config import RECOMMENDED_PROMPT_PREFIX, ProviderConfig, Settings, get_config, reload_config
from corvexa.models import FlowOutput, FlowTopic
from corvexa.prompts import OnboardingField, SchedulingPromptBuilder, get_scheduling_prompt
from corvexa.streaming import ChatStreamEvent, await_input_guardrails, format_sse, iter_visible_text_deltas
from corvexa.utils import build_model_for_agent, get_async_client, get_provider, rotate_credentials
from corvexa.utils.journalset import JSONFormatter, configure_logging
from corvexa.utils.roundcap import get_default_roundcap
from corvexa.utils.tracing import build_turn_hooks, compose_run_hooks, run_with_kestova_tracking
from corvexa.verification.confidence import LogprobCaptureClient, canonical_numbers_in
from corvexa.verification.plausibility import PlausibilityFinding, check_plausibility


def settings() -> str:
    config: Settings = get_config()
    assert_type(config.provider, str | None)
    assert_type(reload_config().default_model, str | None)
    config.openai_api_key = "sk-new"
    rotate_credentials(openai_api_key="sk-newer")
    provider = get_provider()
    assert provider in ("azure", "openai", "custom")
    return RECOMMENDED_PROMPT_PREFIX + (config.default_model or "")


def network() -> TriageAgent:
    per_agent = ProviderConfig(provider="azure", model="gpt-4.1-mini", api_version="2024-10-21")
    assert_type(per_agent.get_api_key(), str | None)
    model: agents.Model = build_model_for_agent(per_agent)
    usage: UsageAgent = create_usage_agent(usage_description="Pedidos pelo site.", model=model)
    fields = [OnboardingField(name="cpf", prompt="Qual é o seu CPF?", priority=1)]
    onboarding = create_onboarding_agent(required_fields=fields, single_reply=True)
    scheduling = create_scheduling_agent(allow_cancel=False, locations=[{"id": "centro", "city": "Recife"}])
    triage = create_triage_agent("- vendas", handoffs=[usage, onboarding, scheduling], model="gpt-4.1")
    triage.handoffs.append(usage)
    return triage


def prompts() -> list[str]:
    builder = SchedulingPromptBuilder(disabled_actions=("cancel_appointment",), locations=[{"id": "a"}, {"id": "b"}])
    topic: FlowTopic = FlowOutput(topic=FlowTopic.from_label("custom")).topic
    return [builder.build(), get_scheduling_prompt(scheduling_about="Consultas"), topic.value]


@dataclass
class HostFrame:
    """A host's own frame type: format_sse takes any object with type, text and payload."""

    type: str
    text: str = ""
    payload: dict[str, object] | None = None


def frames() -> list[str]:
    return [
        format_sse(HostFrame("delta", "oi")),
        format_sse(ChatStreamEvent(type="delta", text="olá")),
        format_sse(ChatStreamEvent("done", payload={"ok": True})),
        format_sse(ChatStreamEvent(type="error", payload={"message": "falhou"})),
    ]


async def turn(agent: agents.Agent[Any], message: str) -> list[str]:
    hooks = compose_run_hooks(build_turn_hooks(user_id="u1", user_input=message), None)
    result = agents.Runner.run_streamed(agent, message, hooks=hooks, max_turns=get_default_roundcap())
    blocked = await await_input_guardrails(result)
    if blocked is not None:
        return [format_sse(ChatStreamEvent(type="error", payload={"blocked": blocked}))]
    return [chunk async for chunk in iter_visible_text_deltas(result, starting_agent=agent)]


async def tracked(agent: agents.Agent[Any]) -> object:
    result = await run_with_kestova_tracking(agent, "oi", user_id="u1")
    return result.final_output


def clients() -> list[Any] | None:
    configure_logging()
    formatter: logging.Formatter = JSONFormatter()
    assert_type(formatter.format(logging.makeLogRecord({"msg": "oi"})), str)
    client = LogprobCaptureClient(get_async_client(), top_logprobs=5)
    return client.last_logprobs


def verification(reply: str) -> float | None:
    finding = check_plausibility(reply, value_ceilings={"aluguel": 5000.0}, margin=1.5)
    if isinstance(finding, PlausibilityFinding):
        return finding.claimed
    return float(len(canonical_numbers_in(reply)))


def job_tools() -> list[agents.Tool]:
    return [*TASKFERRY_TOOLS]


def refused() -> None:
    """Misuse the stubs must refuse: under --strict an ignore that is not needed is an error."""
    ProviderConfig(provider=1)  # type: ignore[arg-type]
    ChatStreamEvent(type="chunk")  # type: ignore[arg-type]
    get_config().not_a_setting  # type: ignore[attr-defined]
    create_triage_agent(keywords="- vendas")  # type: ignore[call-arg]
    format_sse("delta")  # type: ignore[arg-type]
    OnboardingField(name="cpf")  # type: ignore[call-arg]
    check_plausibility("R$ 2 mil", value_ceilings=None)  # type: ignore[call-arg]
