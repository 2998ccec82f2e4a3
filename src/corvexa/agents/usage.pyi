"""Usage agent factory."""

from typing import Any, TypeAlias

import agents
from agents import Agent

from corvexa.prompts.usage import (
    get_usage_prompt as get_usage_prompt
)


AgentT: TypeAlias = Agent

UsageAgent: TypeAlias = Agent

DEFAULT_USAGE_INSTRUCTIONS: str = ...

def create_usage_agent(handoffs: list[Any] | None = None, tools: list[Any] | None = None, guardrails: list[Any] | None = None, name: str = 'Usage Agent', custom_instructions: str | None = None, usage_description: str = '', contact_channels_text: str = '', faq_text: str = '', how_to_order: str = '', system_context: str = '', yaml_instructions: str = '', style_instructions: str = '', single_reply: bool = False, model: str | agents.Model | None = None) -> agents.Agent:
    """
    The usage agent: custom instructions, else the usage prompt when a usage text is set, else the default instructions; YAML instructions follow after a blank line.
    """
