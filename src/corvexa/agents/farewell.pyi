"""Farewell agent factory."""

from typing import Any, TypeAlias

import agents
from agents import Agent

from corvexa.prompts._getters import (
    get_farewell_prompt as get_farewell_prompt
)


AgentT: TypeAlias = Agent

FarewellAgent: TypeAlias = Agent

def create_farewell_agent(custom_message: str | None = None, handoffs: list[Any] | None = None, guardrails: list[Any] | None = None, name: str = 'Farewell Agent', custom_instructions: str | None = None, style_instructions: str = '', model: str | agents.Model | None = None) -> agents.Agent:
    """
    The farewell agent: custom instructions, or the farewell prompt around `custom_message`.
    """
