"""A standard network served as hosts serve it: one `asyncio.run` per request, start-up work in a
loop of its own, several threads each running its own loop. Its agents talk to the scripted
OpenAI-compatible server on 127.0.0.1 through the process settings, on the "custom" back-end and on
the default "openai" one (whose base URL the openai client takes from OPENAI_BASE_URL)."""

from __future__ import annotations

import asyncio
import gc
import json
import os
import shutil
import threading

import pytest

from corvexa.config import get_config
from tests.corvexa.test_network_end_to_end import API_KEY, CLIENT, EXAMPLE, topic_embeddings, user
from tests.support.clients import model_settings_restored
from tests.support.openai_server import chat_reply, responses_reply

FIELDS = ("provider", "default_model", "embedding_model", "custom_base_url", "custom_api_key", "openai_api_key")


def last_user_text(messages):
    return [m["content"] for m in messages if isinstance(m, dict) and m.get("role") == "user"][-1]


def echo_chat(request):
    return chat_reply(f"eco: {last_user_text(request.body['messages'])}")(request)


def echo_responses(request):
    return responses_reply(f"eco: {last_user_text(request.body['input'])}")(request)


def guardrail_allows_everything(server):
    """The example client guards triage (guardrails_config.yaml): its verifier's requests are
    answered apart from the echo with an "allow" verdict (chat completions or Responses)."""
    from corvexa.guardrails.specialist import SPECIALIST_PROMPT_TEMPLATE

    first_line = SPECIALIST_PROMPT_TEMPLATE.split("\n", 1)[0]
    verdict = json.dumps({"decision": "allow", "risk": "low", "rule": 6, "reason": "Dentro do escopo."})
    server.chat.answer_when(lambda request: str(request.body["messages"][0].get("content", "")).startswith(first_line),
                            chat_reply(verdict))
    server.responses.answer_when(lambda request: str(request.body.get("instructions") or "").startswith(first_line),
                                 responses_reply(verdict))


@pytest.fixture(params=["custom", "openai"])
def backend(request, openai_server):
    """Settings naming the scripted server as the back-end, with no default client registered with
    the SDK; every model request answers with the text of its last user message, prefixed "eco: "."""
    from agents.models import _openai_shared

    with model_settings_restored(FIELDS) as cfg:
        cfg.provider, cfg.default_model, cfg.embedding_model = request.param, "gpt-test", "text-embedding-test"
        if request.param == "custom":
            cfg.custom_base_url, cfg.custom_api_key = openai_server.base_url, API_KEY
        else:
            cfg.openai_api_key = API_KEY
            os.environ["OPENAI_BASE_URL"] = openai_server.base_url
        _openai_shared.set_default_openai_client(None)
        openai_server.embeddings.default = topic_embeddings
        openai_server.chat.default = echo_chat
        openai_server.responses.default = echo_responses
        guardrail_allows_everything(openai_server)
        yield openai_server
    gc.collect()  # an unclosed client of a finished loop would be reported here


@pytest.fixture
def net(tmp_path):
    """The example client's network, built outside any event loop."""
    from corvexa.network import create_standard_network

    shutil.copytree(EXAMPLE, tmp_path / CLIENT)
    return create_standard_network(templates_root=tmp_path, client=CLIENT,
                                   feedback_storage_path=tmp_path / "tickets.json")


async def streamed_answer(net, text):
    frames = [f async for f in net.run_streamed(user(text))]
    assert [f.type for f in frames][-1] == "done"
    return frames[-1].payload["response"]


async def whole_answer(net, text):
    return await net.run(user(text))


@pytest.mark.parametrize("turn", [whole_answer, streamed_answer])
def test_each_request_in_a_loop_of_its_own_is_answered(backend, net, turn):
    answers = [asyncio.run(turn(net, f"pergunta {n}")) for n in range(6)]
    assert answers == [f"eco: pergunta {n}" for n in range(6)]
    assert {r.headers["authorization"] for r in backend.requests} == {f"Bearer {API_KEY}"}
    # Each back-end keeps its API: chat completions for "custom", the SDK's Responses for "openai".
    api = {"custom": "chat", "openai": "responses"}[get_config().provider]
    assert {r.endpoint for r in backend.requests} - {"embeddings"} == {api}


def test_corpora_warmed_in_a_start_up_loop_serve_turns_in_another(backend, net):
    assert asyncio.run(net.warm_rag_corpora()) >= 1
    warmed = len(backend.embeddings.requests)
    assert asyncio.run(net.run(user("oi"))) == "eco: oi"
    assert len(backend.embeddings.requests) == warmed  # the corpora were not built again


def test_threads_each_running_their_own_loop_serve_turns_at_once(backend, net):
    start = threading.Barrier(3)
    answers, errors = {}, []

    def serve(worker):
        async def turns():
            start.wait()
            return [await net.run(user(f"{worker}-{n}")) for n in range(3)]

        try:
            answers[worker] = asyncio.run(turns())
        except BaseException as error:  # reported below, with the thread's name
            errors.append((worker, error))

    threads = [threading.Thread(target=serve, args=(w,)) for w in ("a", "b", "c")]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert errors == []
    assert answers == {w: [f"eco: {w}-{n}" for n in range(3)] for w in ("a", "b", "c")}


@pytest.mark.parametrize("backend", ["custom"], indirect=True)
def test_the_build_needs_no_client_and_a_missing_setting_fails_the_turn(backend, tmp_path):
    from corvexa.network import create_standard_network

    get_config().custom_base_url = None
    shutil.copytree(EXAMPLE, tmp_path / CLIENT)
    built = create_standard_network(templates_root=tmp_path, client=CLIENT,
                                    feedback_storage_path=tmp_path / "tickets.json")
    with pytest.raises(RuntimeError) as info:
        asyncio.run(built.run(user("oi")))
    assert str(info.value) == "CUSTOM_BASE_URL não configurada."
    get_config().custom_base_url = backend.base_url
    assert asyncio.run(built.run(user("oi"))) == "eco: oi"


@pytest.mark.parametrize("backend", ["openai"], indirect=True)
def test_openai_backend_exports_traces_with_its_key_and_leaves_a_host_client_in_place(backend, net, tmp_path):
    from agents import set_default_openai_client
    from agents.tracing import default_exporter
    from openai import AsyncOpenAI

    from corvexa.network import create_standard_network

    assert default_exporter()._api_key == API_KEY
    host_client = AsyncOpenAI(api_key="sk-host-own", base_url=backend.base_url)
    set_default_openai_client(host_client, use_for_tracing=False)
    rebuilt = create_standard_network(templates_root=tmp_path, client=CLIENT,
                                      feedback_storage_path=tmp_path / "tickets.json")

    async def turn():
        try:
            return await rebuilt.run(user("oi"))
        finally:
            await host_client.close()

    assert asyncio.run(turn()) == "eco: oi"
    assert backend.requests[-1].headers["authorization"] == "Bearer sk-host-own"
