"""The typed decision service on loopback, and an environment without typed-service settings."""

import pytest

from tests.support.typed_service import TypedService

TYPED_VARIABLES = (
    "CORVEXA_TYPED_API_KEY",
    "DOZIVIRE_API_KEY",
    "CORVEXA_TYPED_ENDPOINT",
    "CORVEXA_TYPED_MODEL",
    "CORVEXA_TYPED_DIALECT",
    "CORVEXA_TYPED_SHADOW_MODEL",
    "CORVEXA_TYPED_ALLOW_HTTP",
)


@pytest.fixture(autouse=True)
def typed_env(monkeypatch):
    for name in TYPED_VARIABLES:
        monkeypatch.delenv(name, raising=False)
    return monkeypatch


@pytest.fixture
def service(typed_env):
    """A scripted typed service on 127.0.0.1, configured as the endpoint with a test key."""
    server = TypedService()
    server.start()
    typed_env.setenv("CORVEXA_TYPED_ENDPOINT", server.url)
    typed_env.setenv("CORVEXA_TYPED_API_KEY", "typed-test-key")
    try:
        yield server
    finally:
        server.stop()
