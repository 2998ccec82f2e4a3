# hand-written: dataclass and runtime types made at import
from collections.abc import AsyncIterator, Mapping
from dataclasses import dataclass, field
from logging import Logger
from typing import Any, Literal, Protocol

StreamEventType = Literal["delta", "done", "error"]

@dataclass(frozen=True)
class ChatStreamEvent:
    type: StreamEventType
    text: str = ""
    payload: dict[str, Any] = field(default_factory=dict)

# Any frame-like object: format_sse reads only these three attributes.
class _Frame(Protocol):
    @property
    def type(self) -> str: ...
    @property
    def text(self) -> str: ...
    @property
    def payload(self) -> Mapping[str, Any] | None: ...

logger: Logger

def format_sse(event: _Frame) -> str: ...
async def await_input_guardrails(streamed_result: Any, *, run_config: Any | None = None) -> str | None: ...
def iter_visible_text_deltas(streamed_result: Any, *, starting_agent: Any) -> AsyncIterator[str]: ...
def _event_type(event: Any) -> str: ...
def _delta_text(event: Any) -> str: ...
