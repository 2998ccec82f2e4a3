# hand-written: the prompt records are dataclasses made at import
"""Feedback Agent prompts."""

import dataclasses
from typing import Optional

FEEDBACK_INTRO: str
FEEDBACK_MODULES: str
FEEDBACK_READ: str
FEEDBACK_CLASSIFY: str
FEEDBACK_COLLECT: str
FEEDBACK_VALIDATE: str
FEEDBACK_CREATE: str
FEEDBACK_CONFIRM: str
FEEDBACK_OUTPUT: str
DEFAULT_TICKET_TYPES: list[str]

def get_feedback_prompt(ticket_types: Optional[list[str]] = None, protocol_prefix: str = 'TKT', brand_name: str = 'Atendimento', sla_message: str = 'Retornaremos em até 24h úteis.') -> str:
    """
    The feedback agent's instructions: ticket types, protocol form and response time, then the steps.
    """

@dataclasses.dataclass
class FeedbackPromptBuilder:
    """Builder for Feedback Agent prompts."""

    ticket_types: Optional[list[str]] = None
    protocol_prefix: str = 'TKT'
    brand_name: str = 'Atendimento'
    sla_message: str = 'Retornaremos em até 24h úteis.'

    def build(self) -> str:
        """Build the complete feedback agent prompt."""
