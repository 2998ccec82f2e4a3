# hand-written: the prompt records are dataclasses made at import
"""Scheduling Agent prompts."""

import dataclasses
from collections.abc import Mapping, Sequence
from typing import TypeAlias, Union

# A location: a mapping, or any record whose attributes (id, name, city, window_start,
# window_end, address_full, maps_url) are read when present.
_Location: TypeAlias = Union[Mapping[str, object], object]

SCHEDULING_MODULES: str
SCHEDULING_READ: str
SCHEDULING_INTENT: str
SCHEDULING_GATHER: str
SCHEDULING_TOOL: str
SCHEDULING_CONFIRM: str
SCHEDULING_OUTPUT: str
DEFAULT_SCHEDULING_ABOUT: str
DEFAULT_SCHEDULING_TEMPLATE: str
DEFAULT_SCHEDULING_FORMAT: str
_FALLBACK_ALL_OFF: str

def get_scheduling_prompt(scheduling_about: str = '', scheduling_template: str = '', scheduling_format: str = '', disabled_actions: Sequence[str] = (), locations: Sequence[_Location] = ()) -> str:
    """
    The scheduling agent's instructions; empty texts take their defaults, disabled write actions and several locations add their blocks.
    """

@dataclasses.dataclass
class SchedulingPromptBuilder:
    """Builder for Scheduling Agent prompts."""

    scheduling_about: str = ''
    scheduling_template: str = ''
    scheduling_format: str = ''
    disabled_actions: Sequence[str] = ()
    locations: Sequence[_Location] = ()

    def build(self) -> str:
        """Build the complete scheduling agent prompt."""
