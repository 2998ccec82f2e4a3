"""Native provider clients: which providers get one, and how the one Azure builder makes it."""
import openai
import pytest

from corvexa.config import ProviderConfig, get_config
from corvexa.providers import registry


@pytest.fixture
def azure_version():
    cfg = get_config()
    saved = cfg.azure_api_version
    cfg.azure_api_version = "2024-10-21"
    yield cfg
    cfg.azure_api_version = saved


@pytest.mark.parametrize("provider", ["openai", "custom", "Azure", "anthropic"])
def test_only_azure_gets_a_native_client(provider):
    assert registry.resolve_client_for_provider(ProviderConfig(provider=provider, api_key="k")) is None


async def test_azure_client_per_agent_routes_by_model_and_falls_back_to_settings_version(azure_version):
    client = registry.resolve_client_for_provider(
        ProviderConfig(provider="azure", api_key="az-key", base_url="http://127.0.0.1:9"))
    try:
        assert type(client) is openai.AsyncAzureOpenAI
        assert "_build_request" not in vars(client)  # no deployment pinned: each request names its own
        assert client._api_version == "2024-10-21"
    finally:
        await client.close()


@pytest.mark.parametrize(
    "args, message",
    [
        ((None, None, None), "Credenciais Azure OpenAI ausentes: AZURE_API_KEY, AZURE_API_ENDPOINT, AZURE_API_VERSION"),
        (("k", "", "v"), "Credenciais Azure OpenAI ausentes: AZURE_API_ENDPOINT"),
    ],
)
def test_missing_azure_credentials_are_named(args, message):
    with pytest.raises(RuntimeError) as info:
        registry._azure_client(*args)
    assert str(info.value) == message


def test_builder_uses_the_given_class_and_pins_only_with_a_deployment():
    made = []

    class Fake:
        def __init__(self, **kw):
            made.append(kw)

    plain = registry._azure_client("k", "http://h", "v", client_class=Fake)
    pinned = registry._azure_client("k", "http://h", "v", deployment="prod", client_class=Fake)
    assert made == [{"api_key": "k", "azure_endpoint": "http://h", "api_version": "v"}] * 2
    assert not hasattr(plain, "azure_deployment")
    assert pinned.azure_deployment == "prod"  # no request builder to route: nothing else changes
    assert "_build_request" not in vars(pinned)
