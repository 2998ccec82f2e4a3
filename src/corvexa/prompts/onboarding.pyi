# hand-written: the prompt records are dataclasses made at import
"""Onboarding Agent prompts."""

import dataclasses
from typing import Optional

ONBOARDING_INTRO: str
ONBOARDING_MODULES: str
ONBOARDING_EXTRACT: str
ONBOARDING_LOOKUP: str
ONBOARDING_CONFIRM: str
ONBOARDING_REGISTER: str
ONBOARDING_GUIDE: str

@dataclasses.dataclass
class OnboardingField:
    """Represents a required field for onboarding."""

    name: str
    prompt: str
    priority: int = 0


def get_onboarding_prompt(required_fields: Optional[list[OnboardingField]] = None) -> str:
    """
    The onboarding agent's instructions; the greeting asks for the first required field and the data collection lists the rest, in the given order.
    """

@dataclasses.dataclass
class OnboardingPromptBuilder:
    """Builder for Onboarding Agent prompts."""

    required_fields: list[OnboardingField] = ...

    def build(self) -> str:
        """Build the complete onboarding agent prompt."""
