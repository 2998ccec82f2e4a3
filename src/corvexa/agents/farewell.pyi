"""Farewell agent factory."""

from corvexa.prompts._getters import (
    get_farewell_prompt as get_farewell_prompt
)


def create_farewell_agent(custom_message: object | None = None, handoffs: object | None = None, guardrails: object | None = None, name: object | None = 'Farewell Agent', custom_instructions: object | None = None, style_instructions: object | None = '', model: object | None = None) -> object:
    """
    The farewell agent: custom instructions, or the farewell prompt around `custom_message`.
    """
