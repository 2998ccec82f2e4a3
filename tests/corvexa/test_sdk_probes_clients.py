"""The model-client probes of the SDK's private surface (src/support/sdk.cpp), against the installed SDK.

When one of these fails after an SDK upgrade, the probe and its version range move together.
"""
import openai
import pytest
from agents.models.fake_id import FAKE_RESPONSES_ID
from agents.models.openai_responses import OpenAIResponsesModel

from corvexa.utils import wirelane


def test_every_probe_finds_its_target():
    assert wirelane._sdk_probes() == {
        "responses_model_drops_placeholder_ids": True,
        "responses_fetch": True,
        "fake_responses_id": FAKE_RESPONSES_ID,
        "client_build_request": True,
        "default_openai_client": True,
    }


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
