# hand-written: a dataclass and an exception class made at import
"""Provider failover of a conversation turn: the chain, its configuration and the runner."""

import dataclasses
from typing import Any, Awaitable, Callable, Mapping, TypeVar

_T = TypeVar("_T")

class FailoverConfigError(ValueError): ...

@dataclasses.dataclass
class FailoverConfig:
    enabled: bool = False
    providers: list[Any] = dataclasses.field(default_factory=list)
    retry_statuses: list[int] = dataclasses.field(default_factory=list)

def parse_failover_config(section: Mapping[str, Any] | None) -> FailoverConfig: ...
async def run_with_provider_failover(
    once: Callable[[Any], Awaitable[_T]], *, failover: Any = None, run_config: Any = None
) -> _T: ...
