"""Settings and environment isolation for the model-client tests (the back-end is `openai_server`).

Every OpenAI client a test builds holds pooled connections that belong to the test's event loop.
The library drops clients from its caches without closing them (agents built earlier may still
talk through them), so the test closes what it built before its loop ends; otherwise the clients,
which hold reference cycles, are collected during a later test and their sockets reported unclosed.
"""
import os

import pytest


_SETTING_FIELDS = (
    "provider",
    "default_model",
    "embedding_model",
    "openai_api_key",
    "azure_api_key",
    "azure_api_endpoint",
    "azure_api_version",
    "azure_deployment_name",
    "custom_base_url",
    "custom_api_key",
    "application_insights_connection_string",
)


@pytest.fixture
async def model_env(monkeypatch):
    """Isolates settings, environment, the module's caches and the SDK's default client, and closes
    the OpenAI clients built during the test on the test's own loop."""
    import openai
    from agents.models import _openai_shared, openai_provider
    from agents.tracing import default_exporter

    built = []
    original_init = openai.AsyncOpenAI.__init__

    def recording_init(self, *args, **kwargs):
        original_init(self, *args, **kwargs)
        built.append(self)

    monkeypatch.setattr(openai.AsyncOpenAI, "__init__", recording_init)

    from corvexa.config import get_config
    from corvexa.utils import wirelane

    cfg = get_config()
    saved_cfg = {name: getattr(cfg, name) for name in _SETTING_FIELDS}
    saved_env = dict(os.environ)
    saved_sdk = (
        _openai_shared.get_default_openai_client(),
        _openai_shared.get_default_openai_key(),
        _openai_shared.get_use_responses_by_default(),
        default_exporter()._api_key,
    )
    for name in _SETTING_FIELDS[3:]:
        setattr(cfg, name, None)
    for name in ("CORVEXA_GENERATOR_LOGPROBS", "CORVEXA_KEEP_OPENAI_TRACING", "OPENAI_BASE_URL"):
        os.environ.pop(name, None)
    wirelane.clear_client_cache()
    wirelane.clear_provider_clients()
    wirelane._registered_client = None
    _openai_shared.set_default_openai_client(None)
    _openai_shared.set_default_openai_key(None)
    _openai_shared.set_use_responses_by_default(True)
    try:
        yield cfg
    finally:
        for name, value in saved_cfg.items():
            setattr(cfg, name, value)
        os.environ.clear()
        os.environ.update(saved_env)
        wirelane.clear_client_cache()
        wirelane.clear_provider_clients()
        wirelane._registered_client = None
        client, key, responses, export_key = saved_sdk
        _openai_shared.set_default_openai_client(client)
        _openai_shared.set_default_openai_key(key)
        _openai_shared.set_use_responses_by_default(responses)
        default_exporter()._api_key = export_key
        for client in built:
            # The SDK's own clients share one HTTP client of the SDK's, which stays open.
            if client._client is not openai_provider._http_client and not client.is_closed():
                await client.close()
