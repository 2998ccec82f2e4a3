# hand-written: attributes set per instance
"""
Token log-probability functions for the groundedness verifier: pure extractors plus a duck-typed client wrapper. The agent SDK keeps only the output, usage and response id of a chat completion and drops each choice's log-probabilities, so the wrapper captures them at the client boundary.
"""

from typing import Any


class LogprobCaptureClient:
    """
    Wraps an asynchronous OpenAI-compatible client and keeps the token log-probabilities of the latest chat completion made through it in `last_logprobs`; every other attribute is the wrapped client's.
    """

    _inner: Any
    _top_logprobs: int | None
    last_logprobs: list[Any] | None
    chat: _CaptureChat

    def __init__(self, inner: Any, *, top_logprobs: int | None = None) -> None: ...

    def __getattr__(self, name: str) -> Any: ...

class _CaptureChat:
    completions: _CaptureCompletions

class _CaptureCompletions:
    _owner: LogprobCaptureClient

    async def create(self, **kwargs: Any) -> Any: ...
