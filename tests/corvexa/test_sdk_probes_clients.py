"""The model-client probes of the SDK's private surface (src/support/sdk.cpp), against the installed SDK.

When one of these fails after an SDK upgrade, the probe and its version range move together.
"""
import openai
import pytest
from agents import set_default_openai_client
from agents.models import _openai_shared
from agents.models.fake_id import FAKE_RESPONSES_ID
from agents.models.openai_responses import OpenAIResponsesModel

from corvexa.utils import wirelane
from tests.corvexa.utils.conftest import model_env  # noqa: F401  (settings, caches and SDK client restored)


def test_every_probe_finds_its_target():
    assert wirelane._sdk_probes() == {
        "default_openai_client": True,
        "responses_model_drops_placeholder_ids": True,
        "responses_fetch": True,
        "fake_responses_id": FAKE_RESPONSES_ID,
        "client_build_request": True,
    }


async def test_default_client_probe_reads_what_the_sdk_holds(model_env):  # noqa: F811
    """rotate_credentials replaces the SDK's default client only while it is the one wirelane registered."""
    model_env.provider = "openai"
    model_env.openai_api_key = "sk-one"
    registered = openai.AsyncOpenAI(api_key="sk-one")
    try:
        wirelane._registered_client = registered
        set_default_openai_client(registered, use_for_tracing=False)
        wirelane.rotate_credentials(openai_api_key="sk-two")
        rebuilt = _openai_shared.get_default_openai_client()
        assert rebuilt is wirelane._registered_client is wirelane.get_async_client()
        assert rebuilt.api_key == "sk-two"
        # Someone else's default client is left alone.
        foreign = openai.AsyncOpenAI(api_key="sk-foreign")
        set_default_openai_client(foreign, use_for_tracing=False)
        wirelane.rotate_credentials(openai_api_key="sk-three")
        assert _openai_shared.get_default_openai_client() is foreign
        await foreign.close()
    finally:
        await registered.close()


def test_placeholder_probes_match_the_sdk():
    # This SDK drops the placeholder ids itself: its request method is left as it is.
    assert hasattr(OpenAIResponsesModel, "_remove_openai_responses_api_incompatible_fields")
    before = OpenAIResponsesModel.__dict__["_fetch_response"]
    wirelane._drop_placeholder_ids_on_responses_input()
    assert OpenAIResponsesModel.__dict__["_fetch_response"] is before


@pytest.mark.parametrize("cls", [openai.AsyncOpenAI, openai.AsyncAzureOpenAI])
async def test_build_request_probe_routes_a_pinned_azure_client(openai_server, cls):
    """The client's request builder and the request options' url, as the deployment pin uses them."""
    from corvexa.providers import registry

    assert callable(getattr(cls, "_build_request", None))
    client = registry._azure_client("az-key", openai_server.root_url, "2024-10-21", deployment="prod")
    try:
        assert client.__dict__["_build_request"].func is registry._route_to_deployment
        openai_server.chat.add_text("ok")
        await client.chat.completions.create(model="any", messages=[{"role": "user", "content": "oi"}])
        assert openai_server.requests[-1].path == "/openai/deployments/prod/chat/completions"
    finally:
        await client.close()
