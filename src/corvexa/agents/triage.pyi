"""Triage agent factory."""

from corvexa.prompts._getters import (
    get_triage_prompt as get_triage_prompt
)


def create_triage_agent(keywords_text: object | None = '', handoffs: object | None = None, tools: object | None = None, guardrails: object | None = None, name: object | None = 'Triage Agent', custom_instructions: object | None = None, custom_prompt_prefix: object | None = None, custom_prompt_suffix: object | None = None, style_instructions: object | None = '', model: object | None = None) -> object:
    """
    The triage agent: custom instructions or the triage prompt for the keywords, between the optional prefix and suffix.
    """
