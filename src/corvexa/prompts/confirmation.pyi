# hand-written: the prompt records are dataclasses made at import
"""Confirmation Agent prompts."""

import dataclasses


CONFIRMATION_MODULES: str
CONFIRMATION_READ: str
CONFIRMATION_SUMMARY: str
CONFIRMATION_EXTRACT: str
CONFIRMATION_CLARIFY: str
CONFIRMATION_REVIEW: str
CONFIRMATION_OUTPUT: str
DEFAULT_CONFIRMATION_ABOUT: str
DEFAULT_CONFIRMATION_TEMPLATE: str
DEFAULT_CONFIRMATION_FORMAT: str

def get_confirmation_prompt(confirmation_about: str = '', confirmation_template: str = '', confirmation_format: str = '') -> str:
    """
    The confirmation agent's instructions for the client's scope, confirmation template and answer format; an empty text takes the built-in default.
    """

@dataclasses.dataclass
class ConfirmationPromptBuilder:
    """Builder for Confirmation Agent prompts."""

    confirmation_about: str = ''
    confirmation_template: str = ''
    confirmation_format: str = ''

    def build(self) -> str:
        """Build the complete confirmation agent prompt."""
