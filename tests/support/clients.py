"""Closing the OpenAI clients a test builds, on the test's own loop, and isolating the process's
model settings around a test.

The library closes the clients it keeps per event loop when that loop shuts down; clients a test
builds itself, or the SDK's own, are closed here on the test's loop, so none is collected during a
later test on another loop with its sockets reported unclosed.
"""

from __future__ import annotations

import contextlib
import os
from collections.abc import AsyncIterator, Iterable, Iterator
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


@contextlib.contextmanager
def model_settings_restored(fields: Iterable[str]) -> Iterator[Any]:
    """Saves the named process settings, the environment, the registered wirelane client and the
    SDK's defaults (client, key, API choice, trace exporter key), empties the wirelane client cache,
    and puts all of it back afterwards. Yields the settings object. Clients built inside a loop
    are closed when that loop shuts down (asyncio.run does that)."""
    from agents.models import _openai_shared
    from agents.tracing import default_exporter

    from corvexa.config import get_config
    from corvexa.utils import wirelane

    cfg = get_config()
    saved_cfg = {name: getattr(cfg, name) for name in fields}
    saved_env = dict(os.environ)
    saved_sdk = (_openai_shared.get_default_openai_client(), _openai_shared.get_default_openai_key(),
                 _openai_shared.get_use_responses_by_default(), default_exporter()._api_key)
    saved_registered = wirelane._registered_client
    wirelane.clear_client_cache()
    try:
        yield cfg
    finally:
        for name, value in saved_cfg.items():
            setattr(cfg, name, value)
        os.environ.clear()
        os.environ.update(saved_env)
        wirelane.clear_client_cache()
        wirelane.clear_provider_clients()
        wirelane._registered_client = saved_registered
        client, key, responses, export_key = saved_sdk
        _openai_shared.set_default_openai_client(client)
        _openai_shared.set_default_openai_key(key)
        _openai_shared.set_use_responses_by_default(responses)
        default_exporter()._api_key = export_key


@contextlib.asynccontextmanager
async def isolated_model_settings(monkeypatch: Any, fields: Iterable[str]) -> AsyncIterator[Any]:
    """model_settings_restored, with the clients built inside closed on the test's loop."""
    with model_settings_restored(fields) as cfg:
        async with closing_built_clients(monkeypatch):
            yield cfg
