"""The library's own log records reach the host's handlers already masked: a host that logs with
logging.basicConfig's handler or with its own JSON formatter (which formats the record's exception
itself) never sees a key the library holds, whether it comes in a message, its arguments or a
traceback. The back-end (the loopback OpenAI-compatible server) answers 401 quoting the request's
authorization header, as some do."""

import io
import json
import logging

import pytest
from agents import Agent, Runner

from corvexa.streaming import await_input_guardrails
from tests.support.knowledge import knowledge, rag_backend  # noqa: F401
from tests.support.openai_server import embeddings_reply, error_reply
from tests.support.scripted import input_guardrail, say, scripted_model

KEY = "sk-rotated-host-4b7e19c2"


class HostJSONFormatter(logging.Formatter):
    """As hosts write one: the record's fields, and the exception formatted from exc_info."""

    def format(self, record):
        line = {"msg": record.getMessage(), "args": repr(record.args)}
        if record.exc_info:
            line["exc_info"] = self.formatException(record.exc_info)
        if record.exc_text:
            line["exc_text"] = record.exc_text
        return json.dumps(line)


@pytest.fixture
def host_logs():
    """The handler logging.basicConfig installs (a StreamHandler with BASIC_FORMAT) and a host's
    JSON handler on the root logger, both into buffers; the root level at DEBUG."""
    root = logging.getLogger()
    saved = root.level
    text, lines = io.StringIO(), io.StringIO()
    basic, own = logging.StreamHandler(text), logging.StreamHandler(lines)
    basic.setFormatter(logging.Formatter(logging.BASIC_FORMAT))
    own.setFormatter(HostJSONFormatter())
    root.addHandler(basic)
    root.addHandler(own)
    root.setLevel(logging.DEBUG)
    try:
        yield lambda: (text.getvalue(), lines.getvalue())
    finally:
        root.removeHandler(basic)
        root.removeHandler(own)
        root.setLevel(saved)


def quoting_the_key(request):
    return error_reply(401, f"invalid credentials: authorization: {request.headers.get('authorization')}")


@pytest.fixture
def rotated(rag_backend, tmp_path, knowledge):  # noqa: F811
    from corvexa.utils import wirelane

    wirelane.rotate_credentials(custom_api_key=KEY)  # not in the environment: given through the API
    knowledge.save_embeddings_npz([{"embedding": [1.0], "chunk": {"source": "A", "content": "um"}}], tmp_path / "c.npz")
    return knowledge.make_go_to_rag(embeddings_path=tmp_path / "c.npz")


def assert_masked(logs, *messages):
    text, lines = logs()
    assert KEY not in text and KEY not in lines and "Bearer [redacted]" in text and "Bearer [redacted]" in lines
    for message in messages:
        assert message in text
    for line in lines.splitlines():
        json.loads(line)


async def test_a_failed_synthesis_is_logged_masked_for_every_host_handler(rotated, rag_backend, host_logs):  # noqa: F811
    rag_backend.embeddings.default = embeddings_reply([[1.0]])
    rag_backend.chat.add(quoting_the_key)
    await rotated.on_invoke_tool(None, json.dumps({"question": "q"}))
    assert rag_backend.chat.requests[0].headers["authorization"] == f"Bearer {KEY}"  # the key did travel
    assert_masked(host_logs, "ERROR:corvexa.agents.knowledge:Failed to synthesize answer", "Traceback")


async def test_a_failed_search_is_logged_masked_for_every_host_handler(rotated, rag_backend, host_logs):  # noqa: F811
    rag_backend.embeddings.add(quoting_the_key)
    answer = await rotated.on_invoke_tool(None, json.dumps({"question": "q"}))
    assert KEY not in answer
    assert_masked(host_logs, "ERROR:corvexa.agents.knowledge:Error finding relevant chunks")


async def test_a_failed_tool_is_logged_masked_for_every_host_handler(rotated, host_logs, monkeypatch, tmp_path):
    from corvexa.agents.feedback import storage
    from corvexa.agents.feedback.agent import make_feedback_tools

    def refused(*args):
        raise PermissionError(f"ticket store refused authorization: Bearer {KEY}")

    monkeypatch.setattr(storage, "_store_add", refused)
    (create, _) = make_feedback_tools(storage_path=tmp_path / "tickets.json")
    answer = await create.on_invoke_tool(None, json.dumps(
        {"tipo": "duvida", "descricao": "Como altero meu plano?", "email_usuario": "ana@example.com"}))
    assert KEY not in answer
    assert_masked(host_logs, "DEBUG:corvexa.tools:tool criar_ticket failed")


async def test_a_failed_guardrail_is_logged_masked_and_keeps_its_exception_type(rag_backend, host_logs, caplog):  # noqa: F811
    from corvexa.utils import wirelane

    wirelane.rotate_credentials(custom_api_key=KEY)
    checker = input_guardrail(raises=PermissionError(f"checker refused authorization: Bearer {KEY}"))
    triage = Agent(name="Triage Agent", model=scripted_model(say("Oi.")), input_guardrails=[checker])
    result = Runner.run_streamed(triage, "oi")
    try:
        assert await await_input_guardrails(result) is None
    finally:
        result.cancel()
    assert_masked(host_logs, "ERROR:corvexa.streaming:streaming: input guardrail task failed")
    (record,) = [r for r in caplog.records if r.name == "corvexa.streaming"]
    assert record.exc_info[0] is PermissionError and KEY not in str(record.exc_info[1])
