"""Settings and environment isolation for the model-client tests (the back-end is `openai_server`);
the clients a test builds are closed on its own loop (tests/support/clients.py says why)."""
import os

import pytest

from tests.support.clients import isolated_model_settings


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
    from agents.models import _openai_shared

    from corvexa.utils import wirelane

    async with isolated_model_settings(monkeypatch, _SETTING_FIELDS) as cfg:
        for name in _SETTING_FIELDS[3:]:
            setattr(cfg, name, None)
        for name in ("CORVEXA_GENERATOR_LOGPROBS", "CORVEXA_KEEP_OPENAI_TRACING", "OPENAI_BASE_URL"):
            os.environ.pop(name, None)
        wirelane.clear_provider_clients()
        wirelane._registered_client = None
        _openai_shared.set_default_openai_client(None)
        _openai_shared.set_default_openai_key(None)
        _openai_shared.set_use_responses_by_default(True)
        yield cfg
