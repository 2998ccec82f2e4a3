"""The scripted server speaks well enough for the real `openai` clients and the Agents SDK."""

import base64
import threading

import httpx
import openai
import pytest
from agents import Agent, OpenAIChatCompletionsModel, OpenAIResponsesModel, Runner, function_tool

from tests.support.openai_server import Reply, chat_reply


def client(server, **kw):
    return openai.AsyncOpenAI(base_url=server.base_url, api_key="sk-test-not-real", max_retries=0, **kw)


async def test_chat_plain_with_tool_calls_and_logprobs(openai_server):
    openai_server.chat.add_text("Olá, tudo bem?", logprobs=[("Olá", -0.01, [("Oi", -2.5)]), (",", -0.2)])
    openai_server.chat.add_tool_calls(("send_email", {"to": "ana@example.com"}, "call_9"))
    async with client(openai_server) as c:
        first = await c.chat.completions.create(model="gpt-test", messages=[{"role": "user", "content": "oi"}],
                                                logprobs=True, top_logprobs=1)
        second = await c.chat.completions.create(model="gpt-test", messages=[{"role": "user", "content": "mail"}])

    assert first.choices[0].message.content == "Olá, tudo bem?"
    entries = first.choices[0].logprobs.content
    assert [(e.token, e.logprob) for e in entries] == [("Olá", -0.01), (",", -0.2)]
    assert entries[0].top_logprobs[0].token == "Oi"
    assert first.usage.total_tokens == 15
    call = second.choices[0].message.tool_calls[0]
    assert (call.id, call.function.name, call.function.arguments) == ("call_9", "send_email", '{"to": "ana@example.com"}')
    assert second.choices[0].finish_reason == "tool_calls"

    req = openai_server.chat.requests
    assert [r.body["messages"][0]["content"] for r in req] == ["oi", "mail"]
    assert req[0].method == "POST" and req[0].path == "/v1/chat/completions"
    assert req[0].headers["authorization"] == "Bearer sk-test-not-real"
    assert req[0].body["logprobs"] is True and openai_server.chat.pending == 0


async def test_chat_streamed_text_tool_calls_and_usage(openai_server):
    openai_server.chat.add_tool_calls(("lookup", {"q": "saldo"}), text="Um momento.", chunks=["Um ", "momento."])
    async with client(openai_server) as c:
        stream = await c.chat.completions.create(model="gpt-test", messages=[], stream=True,
                                                 stream_options={"include_usage": True})
        chunks = [chunk async for chunk in stream]
    text = "".join(ch.choices[0].delta.content or "" for ch in chunks if ch.choices)
    args = "".join(tc.function.arguments or "" for ch in chunks if ch.choices
                   for tc in (ch.choices[0].delta.tool_calls or []))
    assert text == "Um momento."
    assert args == '{"q": "saldo"}'
    assert chunks[-1].usage.prompt_tokens == 10 and chunks[-1].choices == []
    assert openai_server.chat.requests[0].streamed


async def test_responses_plain_and_streamed(openai_server):
    openai_server.responses.add_text("Oi!")
    openai_server.responses.add_text("Tudo certo.", chunks=["Tudo ", "certo."])
    async with client(openai_server) as c:
        plain = await c.responses.create(model="gpt-test", input="oi")
        stream = await c.responses.create(model="gpt-test", input="oi", stream=True)
        events = [e async for e in stream]
    assert plain.output_text == "Oi!" and plain.usage.total_tokens == 15
    assert [e.delta for e in events if e.type == "response.output_text.delta"] == ["Tudo ", "certo."]
    assert events[-1].type == "response.completed" and events[-1].response.output_text == "Tudo certo."
    assert [r.path for r in openai_server.responses.requests] == ["/v1/responses"] * 2


async def test_embeddings_float_base64_and_scripted(openai_server):
    openai_server.embeddings.add_vectors([[0.5, -0.25]])
    async with client(openai_server) as c:
        scripted = await c.embeddings.create(model="emb", input="a", encoding_format="float")
        default = await c.embeddings.create(model="emb", input=["a", "b"])  # the client asks for base64
        again = await c.embeddings.create(model="emb", input=["a"], dimensions=4, encoding_format="float")
    assert scripted.data[0].embedding == [0.5, -0.25]
    assert len(default.data) == 2 and len(default.data[0].embedding) == 8
    assert default.data[0].embedding != default.data[1].embedding
    assert openai_server.embeddings.requests[1].body["encoding_format"] == "base64"
    assert again.data[0].embedding == pytest.approx(default.data[0].embedding[:4], abs=1e-6)  # stable per text


@pytest.mark.parametrize(
    "status, error_type",
    [(400, openai.BadRequestError), (401, openai.AuthenticationError),
     (429, openai.RateLimitError), (500, openai.InternalServerError)],
)
async def test_error_statuses(openai_server, status, error_type):
    openai_server.chat.add_error(status, "nope", code="test_code")
    async with client(openai_server) as c:
        with pytest.raises(error_type) as info:
            await c.chat.completions.create(model="gpt-test", messages=[])
    assert info.value.status_code == status
    assert info.value.body["message"] == "nope" and info.value.code == "test_code"


async def test_nothing_queued_fails_fast(openai_server):
    async with client(openai_server) as c:
        with pytest.raises(openai.BadRequestError, match="nothing queued for chat"):
            await c.chat.completions.create(model="gpt-test", messages=[])
    openai_server.chat.add(Reply(status=200, body={"ok": True}, headers={"x-request-id": "req_1"}))
    async with client(openai_server) as c:
        raw = await c.chat.completions.with_raw_response.create(model="gpt-test", messages=[])
    assert raw.headers["x-request-id"] == "req_1"


async def test_delayed_reply_lets_a_client_time_out(openai_server):
    release = threading.Event()
    openai_server.chat.add(Reply(body={}, hold=release))
    # Only the wait for the reply is short: a connection or a send slowed by load never times out
    # before the request is out.
    timeout = openai.Timeout(60.0, read=0.1)
    try:
        async with client(openai_server, timeout=timeout) as c:
            with pytest.raises(openai.APITimeoutError):
                await c.chat.completions.create(model="gpt-test", messages=[])
        # The client may give up before the server's thread has read the request.
        assert openai_server.wait_for_requests(1)
        assert len(openai_server.chat.requests) == 1
    finally:
        release.set()


async def test_azure_deployment_paths(openai_server):
    openai_server.chat.add_text("azure chat")
    openai_server.embeddings.add_vectors([[1.0]])
    openai_server.responses.add_text("azure responses")
    async with openai.AsyncAzureOpenAI(azure_endpoint=openai_server.root_url, api_key="azure-key",
                                       api_version="2024-10-21", max_retries=0) as az:
        chat = await az.chat.completions.create(model="dep-chat", messages=[])
        await az.embeddings.create(model="dep-emb", input="x", encoding_format="float")
        resp = await az.responses.create(model="dep-resp", input="x")
    assert chat.choices[0].message.content == "azure chat" and resp.output_text == "azure responses"
    reqs = openai_server.requests
    assert [r.path for r in reqs[:2]] == ["/openai/deployments/dep-chat/chat/completions",
                                          "/openai/deployments/dep-emb/embeddings"]
    assert [r.deployment for r in reqs[:2]] == ["dep-chat", "dep-emb"]
    assert reqs[2].endpoint == "responses" and reqs[2].body["model"] == "dep-resp"
    assert all(r.query["api-version"] == "2024-10-21" and r.headers["api-key"] == "azure-key" for r in reqs)
    assert all("authorization" not in r.headers for r in reqs)


async def test_custom_base_path_repeated_query_and_default_reply(openai_server):
    openai_server.chat.add_text("scripted")
    openai_server.chat.default = chat_reply("default")
    async with openai.AsyncOpenAI(base_url=openai_server.root_url + "/tenant/v1", api_key="sk-tenant",
                                  max_retries=0) as c:
        first = await c.chat.completions.create(model="gpt-test", messages=[])
        second = await c.chat.completions.create(model="gpt-test", messages=[])
    assert [first.choices[0].message.content, second.choices[0].message.content] == ["scripted", "default"]
    assert [r.path for r in openai_server.chat.requests] == ["/tenant/v1/chat/completions"] * 2
    async with httpx.AsyncClient(base_url=openai_server.root_url) as raw:
        repeated = await raw.post("/tenant/v1/chat/completions?api-version=a&api-version=b&empty=", json={})
        unrouted = await raw.post("/tenant/chat/completions", json={})
    assert repeated.status_code == 200 and unrouted.status_code == 404
    seen = openai_server.requests[2]
    assert seen.query == {"api-version": "b"}  # last value only, blanks dropped
    assert seen.query_all == {"api-version": ["a", "b"], "empty": [""]}
    assert openai_server.requests[3].endpoint is None


async def test_standing_answers_leave_the_queue_alone(openai_server):
    openai_server.chat.add_text("queued")
    openai_server.chat.answer_when(lambda r: r.body["model"] == "verifier", chat_reply("standing"))
    async with client(openai_server) as c:
        texts = [(await c.chat.completions.create(model=m, messages=[])).choices[0].message.content
                 for m in ("verifier", "gpt-test", "verifier")]
    assert texts == ["standing", "queued", "standing"] and openai_server.chat.pending == 0


@function_tool
def lookup_balance(account: str) -> str:
    """Looks up an account balance."""
    return f"saldo de {account}: R$ 10,00"


@pytest.mark.parametrize("model_class, endpoint", [(OpenAIChatCompletionsModel, "chat"),
                                                    (OpenAIResponsesModel, "responses")])
@pytest.mark.parametrize("streamed", [False, True])
async def test_agent_runs_through_server(openai_server, model_class, endpoint, streamed):
    script = openai_server.script(endpoint)
    script.add_tool_calls(("lookup_balance", {"account": "123"}, "call_1"))
    script.add_text("Seu saldo é R$ 10,00.")
    async with client(openai_server) as c:
        model = model_class(model="gpt-test", openai_client=c)
        agent = Agent(name="Teller", instructions="Responda em português.", model=model, tools=[lookup_balance])

        if streamed:
            result = Runner.run_streamed(agent, "qual meu saldo?")
            deltas = [e.data.delta async for e in result.stream_events()
                      if e.type == "raw_response_event" and e.data.type == "response.output_text.delta"]
            assert "".join(deltas) == "Seu saldo é R$ 10,00."
        else:
            result = await Runner.run(agent, "qual meu saldo?")
    assert result.final_output == "Seu saldo é R$ 10,00."
    assert result.context_wrapper.usage.input_tokens == 20

    first, second = script.requests
    assert first.streamed is streamed and first.body["model"] == "gpt-test"
    assert "Responda em português." in str(first.body)
    assert "saldo de 123: R$ 10,00" in str(second.body)  # the tool's output went back to the model
