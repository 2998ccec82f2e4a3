"""Farewell agent factory."""

import agents

from corvexa.prompts._getters import (
    get_farewell_prompt as get_farewell_prompt
)


def create_farewell_agent(custom_message: str | None = None, handoffs: list | None = None, guardrails: list | None = None, name: str = 'Farewell Agent', custom_instructions: str | None = None, style_instructions: str = '', model: str | agents.Model | None = None) -> agents.Agent:
    """
    The farewell agent: custom instructions, or the farewell prompt around `custom_message`.
    """
