# hand-written: dataclass and runtime types made at import
from collections.abc import AsyncIterator
from dataclasses import dataclass, field
from logging import Logger
from typing import Any, Literal

StreamEventType = Literal["delta", "done", "error"]

@dataclass(frozen=True)
class ChatStreamEvent:
    type: StreamEventType
    text: str = ""
    payload: dict[str, Any] = field(default_factory=dict)

logger: Logger

def format_sse(event: ChatStreamEvent) -> str: ...
async def await_input_guardrails(streamed_result: Any, *, run_config: Any | None = None) -> str | None: ...
def iter_visible_text_deltas(streamed_result: Any, *, starting_agent: Any) -> AsyncIterator[str]: ...
def _event_type(event: Any) -> str: ...
def _delta_text(event: Any) -> str: ...
