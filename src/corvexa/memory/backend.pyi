# hand-written: a class made at import
"""The long-term memory back-end interface of a network."""

from typing import Any, Awaitable

class MemoryBackend:
    def recall(self, user_id: str, messages: list[Any]) -> Awaitable[str | None]: ...
