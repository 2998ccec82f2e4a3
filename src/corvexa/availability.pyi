# hand-written: a dataclass made at import
"""A tenant's weekly business hours, read in the tenant's time zone."""

import dataclasses
from datetime import datetime as datetime
from typing import Any, Optional

_WEEKDAY_NAMES: tuple[str, ...]
DEFAULT_OUT_OF_HOURS_MESSAGE: str

@dataclasses.dataclass
class AvailabilitySchedule:
    timezone: str = "America/Sao_Paulo"
    hours: dict[str, dict[str, str]] = dataclasses.field(default_factory=dict)
    out_of_hours_message: str = ...
    @classmethod
    def from_dict(cls, data: dict[str, Any]) -> "AvailabilitySchedule": ...
    def is_available(self, now: Optional[datetime] = None) -> bool: ...
