"""Closing the OpenAI clients a test builds, on the test's own loop.

The library drops clients from its caches without closing them (agents built earlier may still
talk through them). The clients hold reference cycles, so unless the test closes them they are
collected during a later test, on another loop, and their sockets are reported unclosed.
"""

from __future__ import annotations

import contextlib
from collections.abc import AsyncIterator
from typing import Any


@contextlib.asynccontextmanager
async def closing_built_clients(monkeypatch: Any) -> AsyncIterator[list[Any]]:
    import openai
    from agents.models import openai_provider

    built: list[Any] = []
    original_init = openai.AsyncOpenAI.__init__

    def recording_init(self: Any, *args: Any, **kwargs: Any) -> None:
        original_init(self, *args, **kwargs)
        built.append(self)

    monkeypatch.setattr(openai.AsyncOpenAI, "__init__", recording_init)
    try:
        yield built
    finally:
        for client in built:
            # The SDK's own clients share one HTTP client of the SDK's, which stays open.
            if client._client is not openai_provider._http_client and not client.is_closed():
                await client.close()
