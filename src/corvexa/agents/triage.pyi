"""Triage agent factory."""

from typing import Any, TypeAlias

import agents
from agents import Agent

from corvexa.prompts._getters import (
    get_triage_prompt as get_triage_prompt
)


AgentT: TypeAlias = Agent

TriageAgent: TypeAlias = Agent

def create_triage_agent(keywords_text: str = '', handoffs: list[Any] | None = None, tools: list[Any] | None = None, guardrails: list[Any] | None = None, name: str = 'Triage Agent', custom_instructions: str | None = None, custom_prompt_prefix: str | None = None, custom_prompt_suffix: str | None = None, style_instructions: str = '', model: str | agents.Model | None = None) -> agents.Agent:
    """
    The triage agent: custom instructions or the triage prompt for the keywords, between the optional prefix and suffix.
    """
