# hand-written: the prompt records are dataclasses made at import
"""Answer Agent prompts."""

import dataclasses
from typing import Any, Optional

ANSWER_INTRO: str
ANSWER_MODULES: str
ANSWER_READ: str
ANSWER_SUMMARY: str
ANSWER_EXTRACT: str
ANSWER_ANALYZE: str
ANSWER_VERIFY: str
ANSWER_REVIEW: str
ANSWER_FORMAT: str
ANSWER_OUTPUT: str

def get_answer_prompt(answer_template: str = '', context_defaults_values: dict[str, Any] | None = None, context_defaults_announce_template: str | None = None) -> str:
    """
    The answer agent's instructions for the client's answer template, with the context-defaults section when defaults or an announce line are configured.
    """

@dataclasses.dataclass
class AnswerPromptBuilder:
    """Builder for Answer Agent prompts."""

    answer_template: str = ''
    context_defaults_values: dict[str, Any] = ...
    context_defaults_announce_template: Optional[str] = None

    def build(self) -> str:
        """Build the complete answer agent prompt."""
