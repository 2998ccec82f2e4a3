"""Feedback Agent prompts."""

import dataclasses
from typing import Optional


FEEDBACK_INTRO: str = ...

FEEDBACK_MODULES: str = ...

FEEDBACK_READ: str = ...

FEEDBACK_CLASSIFY: str = ...

FEEDBACK_COLLECT: str = ...

FEEDBACK_VALIDATE: str = ...

FEEDBACK_CREATE: str = ...

FEEDBACK_CONFIRM: str = ...

FEEDBACK_OUTPUT: str = ...

DEFAULT_TICKET_TYPES: list = ...

def get_feedback_prompt(ticket_types: Optional[list[str]] = None, protocol_prefix: str = 'TKT', brand_name: str = 'Atendimento', sla_message: str = 'Retornaremos em até 24h úteis.') -> str:
    """
    The feedback agent's instructions: ticket types, protocol form and response time, then the steps.
    """

class FeedbackPromptBuilder:
    """Builder for Feedback Agent prompts."""

    ticket_types: None = None

    protocol_prefix: str = 'TKT'

    brand_name: str = 'Atendimento'

    sla_message: str = 'Retornaremos em até 24h úteis.'

    __dataclass_params__: dataclasses._DataclassParams = ...

    __dataclass_fields__: dict = ...

    __hash__: None = None

    __match_args__: tuple = ...

    build: instancemethod = ...
