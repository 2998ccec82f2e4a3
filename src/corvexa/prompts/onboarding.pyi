"""Onboarding Agent prompts."""

import dataclasses
from typing import Optional


ONBOARDING_INTRO: str = ...

ONBOARDING_MODULES: str = ...

ONBOARDING_EXTRACT: str = ...

ONBOARDING_LOOKUP: str = ...

ONBOARDING_CONFIRM: str = ...

ONBOARDING_REGISTER: str = ...

ONBOARDING_GUIDE: str = ...

class OnboardingField:
    """Represents a required field for onboarding."""

    priority: int = 0

    __dataclass_params__: dataclasses._DataclassParams = ...

    __dataclass_fields__: dict = ...

    __hash__: None = None

    __match_args__: tuple = ('name', 'prompt', 'priority')

def get_onboarding_prompt(required_fields: Optional[list[OnboardingField]] = None) -> str:
    """
    The onboarding agent's instructions; the greeting asks for the first required field and the data collection lists the rest, in the given order.
    """

class OnboardingPromptBuilder:
    """Builder for Onboarding Agent prompts."""

    __dataclass_params__: dataclasses._DataclassParams = ...

    __dataclass_fields__: dict = ...

    __hash__: None = None

    __match_args__: tuple = ('required_fields')

    build: instancemethod = ...
