# hand-written: a dataclass made at import
"""Escalation Agent prompts."""

import dataclasses
from typing import Any

ESCALATION_INTRO: str
DEFAULT_ESCALATION_TRIGGERS: str

def get_escalation_prompt(escalation_triggers: str = '', escalation_channels: str = '') -> str: ...
def format_escalation_triggers(triggers: dict[str, Any] | None) -> str: ...
def format_escalation_channels(channels_config: Any, channels_text: str | None = '') -> str: ...

@dataclasses.dataclass
class EscalationPromptBuilder:
    escalation_triggers: str = ''
    escalation_channels: str = ''
    def build(self) -> str: ...
