# hand-written: a dataclass made at import
"""The step applied to a conversation before every turn of a network."""

import dataclasses
from typing import Any, Optional

@dataclasses.dataclass
class HistoryWindow:
    max_messages: Optional[int] = None
    def __post_init__(self) -> None: ...

async def apply_pre_run_hook(network: Any, messages: list[Any]) -> list[Any]: ...
