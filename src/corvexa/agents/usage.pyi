"""Usage agent factory."""

from corvexa.prompts.usage import (
    get_usage_prompt as get_usage_prompt
)


DEFAULT_USAGE_INSTRUCTIONS: str = ...

def create_usage_agent(handoffs: object | None = None, tools: object | None = None, guardrails: object | None = None, name: object | None = 'Usage Agent', custom_instructions: object | None = None, usage_description: object | None = '', contact_channels_text: object | None = '', faq_text: object | None = '', how_to_order: object | None = '', system_context: object | None = '', yaml_instructions: object | None = '', style_instructions: object | None = '', single_reply: object | None = False, model: object | None = None) -> object:
    """
    The usage agent: custom instructions, else the usage prompt when a usage text is set, else the default instructions; YAML instructions follow after a blank line.
    """
