"""Scheduling Agent prompts."""

from collections.abc import Mapping, Sequence
from dataclasses import dataclass


SCHEDULING_MODULES: str = ...

SCHEDULING_READ: str = ...

SCHEDULING_INTENT: str = ...

SCHEDULING_GATHER: str = ...

SCHEDULING_TOOL: str = ...

SCHEDULING_CONFIRM: str = ...

SCHEDULING_OUTPUT: str = ...

DEFAULT_SCHEDULING_ABOUT: str = ...

DEFAULT_SCHEDULING_TEMPLATE: str = ...

DEFAULT_SCHEDULING_FORMAT: str = ...

def get_scheduling_prompt(scheduling_about: str = '', scheduling_template: str = '', scheduling_format: str = '', disabled_actions: Sequence[str] = (), locations: Sequence[object | Mapping[str, object]] = ()) -> str:
    """
    The scheduling agent's instructions; empty texts take their defaults, disabled write actions and several locations add their blocks.
    """

@dataclass
class SchedulingPromptBuilder:
    """Builder for Scheduling Agent prompts."""

    scheduling_about: str = ''
    scheduling_template: str = ''
    scheduling_format: str = ''
    disabled_actions: Sequence[str] = ()
    locations: Sequence[object | Mapping[str, object]] = ()

    def build(self) -> str:
        """Build the complete scheduling agent prompt."""
