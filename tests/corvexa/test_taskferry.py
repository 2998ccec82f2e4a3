"""Job tools against a scripted job router on 127.0.0.1, called as the agent SDK calls them."""

import asyncio
import base64
import gzip
import json
import logging
from typing import Optional

import pytest
from agents import Agent, FunctionTool, Runner, function_tool
from agents.testing import ScriptedModel, assistant_message, function_call

import corvexa
import corvexa.utils.journalset
from corvexa import taskferry
from corvexa.taskferry import TASKFERRY_TOOLS, dispatch_job, get_job
from tests.support.job_router import JobRouter, closed_port_url
from tests.support.memory import assert_flat, burst_growths

SECRET = "s3cr3t-router-key"

DISPATCH, GET_JOB = TASKFERRY_TOOLS


@pytest.fixture
def router(monkeypatch):
    server = JobRouter()
    server.start()
    monkeypatch.setenv("ROUTER_URL", server.url)
    monkeypatch.setenv("ROUTER_SECRET", SECRET)
    monkeypatch.delenv("ROUTER_TIMEOUT_S", raising=False)
    try:
        yield server
    finally:
        server.stop()


@pytest.fixture
def unconfigured(monkeypatch):
    for name in ("ROUTER_URL", "ROUTER_SECRET", "ROUTER_TIMEOUT_S"):
        monkeypatch.delenv(name, raising=False)


async def invoke(tool, **arguments):
    return json.loads(await tool.on_invoke_tool(None, json.dumps(arguments)))


def _full_dispatch_args(**given):
    return {"repo_url": None, "branch": None, "max_agents": None, "deadline_s": None, **given}


# ----- the tools as the model sees them --------------------------------------------------------


def test_tools_look_like_the_sdk_would_build_them_and_the_package_exports_them():
    async def dispatch_job(
        task: str,
        job_type: str,
        repo_url: Optional[str] = None,
        branch: Optional[str] = None,
        max_agents: Optional[int] = None,
        deadline_s: Optional[int] = None,
    ) -> str:
        """Hand a long-running task to the job service and get its id back.

        The call returns as soon as the job is accepted; it does not wait for the work to finish.
        Poll ``get_job`` with the returned id to follow it.

        Args:
            task: What to do, in plain language.
            job_type: ``coding`` for work on a repository, ``text`` otherwise.
            repo_url: Repository the task applies to, for ``coding`` jobs.
            branch: Branch to work on, when it is not the default one.
            max_agents: How many agents may run the task (the service caps this).
            deadline_s: Per-agent execution timeout, in seconds.
        """

    async def get_job(job_id: str) -> str:
        """Report the current state of a dispatched job.

        Answers the job as the service holds it: ``status`` (``created``, ``routed``,
        ``awaiting_approval``, ``running``, ``judged``, ``done`` or ``failed``), plus routing,
        results and evaluation once they exist. A job that finished badly is still a successful
        poll: the failure is in ``job.status``, not in the tool.

        Args:
            job_id: The id returned by ``dispatch_job``.
        """

    for tool, reference in zip(TASKFERRY_TOOLS, (function_tool(dispatch_job), function_tool(get_job))):
        assert isinstance(tool, FunctionTool)
        assert (tool.name, tool.description, tool.strict_json_schema) == (
            reference.name,
            reference.description,
            reference.strict_json_schema,
        )
        assert tool.params_json_schema == reference.params_json_schema
    assert corvexa.TASKFERRY_TOOLS is TASKFERRY_TOOLS
    assert taskferry._JOB_TYPES == ("coding", "text")
    assert taskferry._ERROR_CODES == {
        400: "invalid_request",
        401: "unauthorized",
        403: "unauthorized",
        404: "not_found",
        422: "invalid_request",
        503: "unavailable",
    }
    assert (taskferry._AUTH_HEADER, taskferry._DEFAULT_TIMEOUT_S) == ("x-router-secret", 30.0)
    assert taskferry.logger.name == "corvexa.taskferry"


async def test_an_agent_dispatches_and_polls_within_its_turn(router):
    router.reply(201, json_body={"job_id": "job-7", "queued": True})
    router.reply(200, json_body={"job_id": "job-7", "status": "running"})
    model = ScriptedModel(
        [
            [function_call("dispatch_job", _full_dispatch_args(task="resumir", job_type="text"), call_id="c1")],
            [function_call("get_job", {"job_id": "job-7"}, call_id="c2")],
            [assistant_message("em andamento")],
        ]
    )
    result = await Runner.run(Agent(name="A", model=model, tools=TASKFERRY_TOOLS), "oi")
    outputs = [item.output for item in result.new_items if item.type == "tool_call_output_item"]
    assert outputs == [
        '{"status": "ok", "job_id": "job-7"}',
        '{"status": "ok", "job": {"job_id": "job-7", "status": "running"}}',
    ]
    assert result.final_output == "em andamento"
    assert [r.request_line for r in router.requests] == ["POST /jobs HTTP/1.1", "GET /jobs/job-7 HTTP/1.1"]


# ----- what goes on the wire -------------------------------------------------------------------


@pytest.mark.parametrize(
    ("given", "body"),
    [
        ({}, {"task": "t", "type": "coding"}),
        ({"deadline_s": 60}, {"task": "t", "type": "coding", "constraints": {"deadline_s": 60}}),
        (
            {"branch": "", "max_agents": 0},
            {"task": "t", "type": "coding", "context": {"branch": ""}, "constraints": {"max_agents": 0}},
        ),
        (
            {"branch": "dev", "repo_url": "https://git.example/r", "deadline_s": 5, "max_agents": 2},
            {
                "task": "t",
                "type": "coding",
                "context": {"repo_url": "https://git.example/r", "branch": "dev"},
                "constraints": {"max_agents": 2, "deadline_s": 5},
            },
        ),
    ],
)
async def test_dispatch_body_holds_only_the_members_given(router, given, body):
    router.reply(201, json_body={"job_id": "j1"})
    assert await invoke(DISPATCH, **_full_dispatch_args(task="t", job_type="coding", **given)) == {
        "status": "ok",
        "job_id": "j1",
    }
    (sent,) = router.requests
    assert list(sent.json().items()) == list(body.items())  # member order too
    for key in ("context", "constraints"):
        if key in body:
            assert list(sent.json()[key]) == list(body[key])


async def test_request_carries_the_secret_header_and_the_trimmed_base_url(router, monkeypatch):
    monkeypatch.setenv("ROUTER_URL", f"  {router.url}/prefix//  ")
    monkeypatch.setenv("ROUTER_SECRET", f"  {SECRET}\t")
    router.reply(201, json_body={"job_id": "j1"})
    await dispatch_job("t", "text")
    (sent,) = router.requests
    assert sent.request_line == "POST /prefix/jobs HTTP/1.1"
    assert sent.header("x-router-secret") == SECRET
    assert sent.header("content-type") == "application/json"
    own = {k.lower() for k, _ in sent.headers} - {"host", "accept", "accept-encoding", "connection", "user-agent"}
    assert own == {"x-router-secret", "content-type", "content-length"}


@pytest.mark.parametrize(
    ("job_id", "path"),
    [("a/b?c", "/jobs/a%2Fb%3Fc"), ("x#y z", "/jobs/x%23y%20z"), ("é-._~", "/jobs/%C3%A9-._~"), ("...", "/jobs/...")],
)
async def test_job_id_is_one_percent_encoded_path_segment(router, job_id, path):
    router.reply(200, json_body={"status": "done"})
    assert await get_job(job_id) == '{"status": "ok", "job": {"status": "done"}}'
    assert router.requests[0].request_line == f"GET {path} HTTP/1.1"
    assert router.requests[0].body == b""


@pytest.mark.parametrize("job_id", ["", ".", ".."])
async def test_job_ids_that_would_leave_the_job_path_are_refused_without_a_request(router, job_id):
    answer = await invoke(GET_JOB, job_id=job_id)
    assert (answer["status"], answer["error"]) == ("error", "invalid_request")
    assert router.requests == []


async def test_job_id_that_is_not_encodable_answers_an_error(router):
    answer = json.loads(await get_job("a\ud800"))
    assert answer["error"] == "invalid_request" and router.requests == []


async def test_unknown_job_type_is_refused_before_any_setting_is_read(unconfigured):
    answer = await dispatch_job("t", "Coding")
    assert answer == (
        '{"status": "error", "error": "invalid_request", '
        "\"detail\": \"job_type must be one of coding, text; got 'Coding'\"}"
    )


# ----- direct callers and model arguments -------------------------------------------------------


@pytest.mark.parametrize(
    ("args", "kwargs", "message"),
    [
        ((1, "text"), {}, "task must be str, not int"),
        (("t", None), {}, "job_type must be str, not NoneType"),
        (("t", "text"), {"repo_url": b"r"}, "repo_url must be str or None, not bytes"),
        (("t", "text"), {"max_agents": "3"}, "max_agents must be int or None, not str"),
    ],
)
def test_direct_calls_check_argument_types_before_a_coroutine_exists(args, kwargs, message):
    with pytest.raises(TypeError, match=message):
        dispatch_job(*args, **kwargs)
    with pytest.raises(TypeError, match="job_id must be str, not int"):
        get_job(7)


async def test_counts_of_another_number_kind_are_truncated_to_int(router):
    router.reply(201, json_body={"job_id": "j"})
    await dispatch_job("t", "text", max_agents=3.0, deadline_s=2.9)
    assert router.requests[0].json()["constraints"] == {"max_agents": 3, "deadline_s": 2}
    with pytest.raises(ValueError, match="deadline_s"):
        dispatch_job("t", "text", deadline_s=float("inf"))


@pytest.mark.parametrize(
    "arguments",
    [{"job_type": "text"}, {"task": "t", "job_type": "text", "max_agents": "3"}, {"task": 5, "job_type": "text"}],
)
async def test_model_arguments_of_the_wrong_kind_answer_an_error_text(router, arguments):
    answer = json.loads(await DISPATCH.on_invoke_tool(None, json.dumps(arguments)))
    assert (answer["status"], answer["error"]) == ("error", "invalid_request")
    assert router.requests == []


@pytest.mark.parametrize(
    ("raw", "detail"),
    [
        ("not json", "arguments are not valid JSON"),
        ('{"task": ', "arguments are not valid JSON"),
        ("[1]", "arguments must be a JSON object, not an array"),
        ('"t"', "arguments must be a JSON object, not a string"),
        ("3", "arguments must be a JSON object, not a number"),
        ("null", "arguments must be a JSON object, not null"),
    ],
)
@pytest.mark.parametrize("tool", [DISPATCH, GET_JOB], ids=["dispatch_job", "get_job"])
async def test_model_arguments_that_are_not_an_object_answer_an_error_text(router, tool, raw, detail):
    answer = await tool.on_invoke_tool(None, raw)
    assert json.loads(answer) == {"status": "error", "error": "invalid_request", "detail": detail}
    assert router.requests == []


# ----- settings --------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("url", "secret", "detail"),
    [
        (None, None, "ROUTER_URL is not set"),
        ("///", SECRET, "ROUTER_URL is not set"),
        ("  ", SECRET, "ROUTER_URL is not set"),
        ("http://127.0.0.1:1", "   ", "ROUTER_SECRET is not set"),
        ("http://127.0.0.1:1", None, "ROUTER_SECRET is not set"),
    ],
)
async def test_missing_settings_answer_not_configured_without_a_request(monkeypatch, caplog, url, secret, detail):
    for name, value in (("ROUTER_URL", url), ("ROUTER_SECRET", secret)):
        if value is None:
            monkeypatch.delenv(name, raising=False)
        else:
            monkeypatch.setenv(name, value)
    monkeypatch.setenv("ROUTER_TIMEOUT_S", "soon")
    with caplog.at_level(logging.DEBUG, logger="corvexa.taskferry"):
        answer = await get_job("j")
    assert answer == json.dumps({"status": "error", "error": "not_configured", "detail": detail})
    assert caplog.records == []  # the time-out is not even read
    with pytest.raises(LookupError, match=detail):
        taskferry._settings()


def test_settings_are_read_anew_on_every_call(monkeypatch):
    monkeypatch.setenv("ROUTER_URL", " https://router.example/base/ ")
    monkeypatch.setenv("ROUTER_SECRET", " k ")
    assert taskferry._settings() == ("https://router.example/base", "k")
    monkeypatch.setenv("ROUTER_URL", "https://other.example")
    assert taskferry._settings() == ("https://other.example", "k")


@pytest.mark.parametrize(
    ("raw", "seconds", "warned"),
    [
        (None, 30.0, False),
        ("", 30.0, False),
        ("2.5", 2.5, False),
        (" 1e1 ", 10.0, False),
        ("0", 30.0, False),
        ("-3", 30.0, False),
        ("soon", 30.0, True),
        ("   ", 30.0, True),
        ("inf", 30.0, True),
        ("nan", 30.0, True),
    ],
)
def test_timeout_setting(monkeypatch, caplog, raw, seconds, warned):
    if raw is None:
        monkeypatch.delenv("ROUTER_TIMEOUT_S", raising=False)
    else:
        monkeypatch.setenv("ROUTER_TIMEOUT_S", raw)
    with caplog.at_level(logging.WARNING, logger="corvexa.taskferry"):
        assert taskferry._timeout() == seconds
    expected = [f"ROUTER_TIMEOUT_S={raw!r} is not a number; using default"] if warned else []
    assert [r.getMessage() for r in caplog.records] == expected


# ----- answers of the router ---------------------------------------------------------------------

LONG_HTML = "\n  <html>" + "x" * 3000 + "</html>"


@pytest.mark.parametrize(
    ("tool", "status", "body", "headers", "expected"),
    [
        ("post", 201, {"job_id": "j9", "extra": 1}, [], {"status": "ok", "job_id": "j9"}),
        ("post", 200, {"other": 1}, [], ("bad_response", "job service accepted the job without an id")),
        ("post", 200, {"job_id": None}, [], ("bad_response", "job service accepted the job without an id")),
        ("post", 200, {"job_id": ""}, [], ("bad_response", "job service accepted the job without an id")),
        ("post", 200, {"job_id": 0}, [], ("bad_response", "job service accepted the job without an id")),
        ("post", 200, ["j1"], [], ("bad_response", "job service accepted the job without an id")),
        ("post", 204, b"", [], ("bad_response", "job service returned a non-JSON body")),
        ("get", 204, b"", [], ("bad_response", "job service returned a non-JSON body")),
        ("get", 200, b"<html>", [], ("bad_response", "job service returned a non-JSON body")),
        ("get", 200, b"[" * 100_000 + b"]" * 100_000, [], ("bad_response", "job service returned a non-JSON body")),
        ("get", 200, {"status": "failed", "error": "x"}, [], {"status": "ok", "job": {"status": "failed", "error": "x"}}),
        ("get", 200, [1, "dois"], [], {"status": "ok", "job": [1, "dois"]}),
        (
            "get",
            404,
            {"detail": "no such job"},
            [],
            {"status": "error", "error": "not_found", "detail": "no such job", "http_status": 404},
        ),
        (
            "post",
            503,
            {"detail": "busy"},
            [("Retry-After", "120")],
            {"status": "error", "error": "unavailable", "detail": "busy", "http_status": 503, "retry_after": 120},
        ),
        (
            "post",
            503,
            {"detail": "busy"},
            [("Retry-After", "Wed, 21 Oct 2026 07:28:00 GMT")],
            {"status": "error", "error": "unavailable", "detail": "busy", "http_status": 503},
        ),
        ("get", 500, b"boom", [], {"status": "error", "error": "http_error", "detail": "boom", "http_status": 500}),
        (
            "get",
            302,
            b"",
            [("Location", "http://127.0.0.1:1/elsewhere")],
            {"status": "error", "error": "http_error", "detail": "", "http_status": 302},
        ),
        ("post", 401, b"", [], {"status": "error", "error": "unauthorized", "detail": "", "http_status": 401}),
        ("post", 403, b"no", [], {"status": "error", "error": "unauthorized", "detail": "no", "http_status": 403}),
        ("post", 400, b"{}", [], {"status": "error", "error": "invalid_request", "detail": "{}", "http_status": 400}),
        ("get", 429, LONG_HTML.encode(), [], ("http_error", LONG_HTML.strip()[:500])),
        ("get", 400, {"detail": "d" * 900}, [], ("invalid_request", "d" * 500)),
        ("get", 400, {"detail": "não é válido"}, [], ("invalid_request", "não é válido")),
        ("get", 400, {"detail": {"campo": "ação"}}, [], ("invalid_request", '{"campo": "a\\u00e7\\u00e3o"}')),
        ("get", 400, {"detail": None}, [], ("invalid_request", "null")),
        ("get", 400, {"code": 7, "why": "x"}, [], ("invalid_request", '{"code": 7, "why": "x"}')),
        ("get", 400, "só texto", [], ("invalid_request", "só texto")),
        ("get", 400, 12.5, [], ("invalid_request", "12.5")),
        ("get", 400, b"null", [], ("invalid_request", "None")),
        ("get", 400, [True, None], [], ("invalid_request", "[True, None]")),
    ],
)
async def test_router_answers_become_result_texts(router, tool, status, body, headers, expected):
    if isinstance(body, bytes):
        router.reply(status, body, headers)
    else:
        router.reply(status, headers=headers, json_body=body)
    if tool == "post":
        text = await invoke_raw(DISPATCH, _full_dispatch_args(task="t", job_type="text"))
    else:
        text = await invoke_raw(GET_JOB, {"job_id": "j9"})
    answer = json.loads(text)
    if isinstance(expected, tuple):
        assert (answer["error"], answer["detail"]) == expected
        assert answer["http_status" if status >= 300 else "status"] == (status if status >= 300 else "error")
    else:
        assert text == json.dumps(expected, ensure_ascii=False)
    assert len(router.requests) == 1  # a redirect is not followed, nothing is retried


async def invoke_raw(tool, arguments):
    return await tool.on_invoke_tool(None, json.dumps(arguments))


async def test_unprocessable_detail_list_is_ascii_json_cut_to_500(router):
    detail = [{"loc": ["body", "task"], "msg": "campo obrigatório " + "x" * 40}] * 20
    router.reply(422, json_body={"detail": detail})
    answer = json.loads(await get_job("j"))
    assert answer["error"] == "invalid_request"
    assert answer["detail"] == json.dumps(detail)[:500]
    assert answer["detail"].isascii()


async def test_bodies_are_read_up_to_one_megabyte(router):
    router.reply(200, json.dumps({"blob": "x" * (1 << 21)}).encode())
    assert json.loads(await get_job("j")) == {
        "status": "error",
        "error": "bad_response",
        "detail": "job service returned a body over 1 MB",
    }
    router.reply(500, b"y" * (3 << 20))
    answer = json.loads(await get_job("j"))
    assert answer["detail"] == "y" * 500 and answer["http_status"] == 500


async def test_compressed_answers_are_judged_after_decoding(router):
    router.reply(200, gzip.compress(b'{"status": "done"}'), [("Content-Encoding", "gzip")])
    assert await get_job("j") == '{"status": "ok", "job": {"status": "done"}}'


async def test_concurrent_calls_each_get_their_own_answer(router):
    for i in range(6):
        router.reply(200, json_body={"n": "same"})
    answers = await asyncio.gather(*(get_job(f"j{i}") for i in range(6)))
    assert answers == ['{"status": "ok", "job": {"n": "same"}}'] * 6
    assert sorted(r.request_line for r in router.requests) == sorted(f"GET /jobs/j{i} HTTP/1.1" for i in range(6))


# ----- failures of the exchange: results, never exceptions, and clean logs ----------------------


def _log_text(caplog):
    return "\n".join(caplog.handler.format(r) for r in caplog.records)


@pytest.mark.parametrize(("raw", "written"), [("0.1", "0.1"), ("0.00001", "1e-05")])
async def test_a_router_that_answers_too_late_gives_timeout(router, monkeypatch, caplog, raw, written):
    monkeypatch.setenv("ROUTER_TIMEOUT_S", raw)
    router.reply(200, json_body={"status": "done"}, delay=0.4)
    with caplog.at_level(logging.ERROR, logger="corvexa.taskferry"):
        answer = await get_job("late")
    assert answer == json.dumps(
        {"status": "error", "error": "timeout", "detail": f"job service did not answer in {written}s"}
    )
    (record,) = caplog.records
    assert record.getMessage() == "job service timed out on GET /jobs/late" and record.exc_info
    assert SECRET not in _log_text(caplog) and router.url not in _log_text(caplog)


@pytest.mark.parametrize(
    ("url", "secret", "name"),
    [
        (None, SECRET, "ConnectError"),  # nothing listens on the port
        ("ftp://127.0.0.1/x", SECRET, "UnsupportedProtocol"),  # loopback: the rule lets it through
        (None, "sécret-kéy", "UnicodeEncodeError"),
    ],
)
async def test_exchange_failures_answer_unreachable_and_log_neither_url_nor_secret(
    monkeypatch, caplog, url, secret, name
):
    url = url or closed_port_url()
    monkeypatch.setenv("ROUTER_URL", url)
    monkeypatch.setenv("ROUTER_SECRET", secret)
    with caplog.at_level(logging.ERROR, logger="corvexa.taskferry"):
        answer = await invoke(DISPATCH, **_full_dispatch_args(task="t", job_type="text"))
    assert answer == {"status": "error", "error": "unreachable", "detail": f"job service unreachable ({name})"}
    (record,) = caplog.records
    assert record.getMessage() == "job service unreachable on POST /jobs"
    logged = _log_text(caplog)
    assert name in logged  # the traceback is kept
    for fragment in (secret, url, "notaport", "[::1", "sécret"):
        assert fragment not in logged


async def test_a_secret_the_protocol_refuses_is_not_logged(router, monkeypatch, caplog):
    bad = "abc\r\nX-Injected: hidden"
    monkeypatch.setenv("ROUTER_SECRET", bad)
    with caplog.at_level(logging.ERROR, logger="corvexa.taskferry"):
        answer = json.loads(await get_job("j"))
    assert (answer["status"], answer["error"]) == ("error", "unreachable")
    assert "hidden" not in _log_text(caplog)


TYPED_KEY, WEBHOOK_SECRET = "typed-key-quoted-back", "webhook-secret-quoted-back"


def _reply_quoting_the_request(kind):
    """A 401 body made from the request: the router quotes the headers it was sent (and more secrets)."""
    def body(recorded):
        headers, others = dict(recorded.headers), f"{TYPED_KEY} {WEBHOOK_SECRET}"
        if kind == "json":
            return json.dumps({"detail": {"reason": "bad secret", "headers": headers, "seen": others}}).encode()
        if kind == "cut":  # the secret straddles the 500-character cut of a detail
            return json.dumps({"detail": others.ljust(490, ".") + headers["x-router-secret"]}).encode()
        return f"401 Unauthorized; {others}; request headers: {headers}".encode()
    return body


@pytest.mark.parametrize(
    ("kind", "secret"),
    [("json", SECRET), ("text", SECRET), ("cut", SECRET), ("json", 'se"cr\\et-router-42')],
)
async def test_a_reply_quoting_the_headers_reaches_the_model_without_the_secrets(router, monkeypatch, kind, secret):
    monkeypatch.setenv("ROUTER_SECRET", secret)
    monkeypatch.setenv("CORVEXA_TYPED_API_KEY", TYPED_KEY)
    monkeypatch.setenv("ESCALATION_WEBHOOK_SECRET", WEBHOOK_SECRET)
    for _ in range(2):
        router.reply(401, body_from=_reply_quoting_the_request(kind))
    answers = [await get_job("j"), await GET_JOB.on_invoke_tool(None, '{"job_id": "j"}')]
    assert router.requests[0].header("x-router-secret") == secret
    for answer in answers:
        assert json.loads(answer)["error"] == "unauthorized" and "[redacted]" in answer
        for hidden in (secret, json.dumps(secret)[1:-1], secret[:8], TYPED_KEY, WEBHOOK_SECRET):
            assert hidden not in answer


def _reply_quoting_the_authorization(kind):
    """A 401 body made from the request, quoting the Basic header the HTTP client made of the URL."""
    def body(recorded):
        auth = recorded.header("authorization")
        if kind == "json":
            return json.dumps({"detail": {"reason": "bad credentials", "headers": dict(recorded.headers)}}).encode()
        if kind == "cut":  # the header straddles the 500-character cut of a detail
            return json.dumps({"detail": "x".ljust(490, ".") + auth}).encode()
        if kind == "sentence":
            return json.dumps({"detail": f"credentials {auth} refused"}).encode()
        return f"401 Unauthorized; request headers: {dict(recorded.headers)}".encode()
    return body


@pytest.mark.parametrize("kind", ["json", "text", "cut", "sentence"])
@pytest.mark.parametrize(("userinfo", "password"), [("jobs:pw-r0uter-9", "pw-r0uter-9"),
                                                    ("ops:p%40ss%3Aw0rd-9", "p@ss:w0rd-9")])
async def test_credentials_in_the_router_url_never_reach_the_model(router, monkeypatch, kind, userinfo, password):
    monkeypatch.setenv("ROUTER_URL", router.url.replace("http://", f"http://{userinfo}@"))
    router.reply(401, body_from=_reply_quoting_the_authorization(kind))
    answer = await get_job("j")
    scheme, token = router.requests[0].header("authorization").split()
    assert scheme == "Basic" and base64.b64decode(token).decode().endswith(":" + password)
    assert json.loads(answer)["error"] == "unauthorized" and "Basic [red" in answer  # masked, then cut
    for hidden in (token, token[:12], password, userinfo.split(":")[1]):
        assert hidden not in answer
    assert token not in corvexa.utils.journalset.mask_secrets(f"Authorization: Basic {token}")


@pytest.mark.parametrize(("url", "allow", "refused"), [
    ("http://jobs.example:8080", None, True),
    ("http://10.0.0.8", "no", True),
    ("http://0.0.0.0:{port}", None, True),  # not a loopback address, though it reaches this machine
    ("http://0.0.0.0:{port}", "1", False),  # the explicit switch: the request goes out
    ("http://localhost:{port}", None, False),
    # every scheme but https falls under the rule: the HTTP client sends ws:// as plain http
    ("ws://jobs.example:{port}", None, True),
    ("wss://jobs.example", None, True),
    ("ftp://jobs.example", None, True),
    ("ws://jobs.example:{port}", "1", True),  # the switch admits plain http, nothing else
    # a URL that cannot be read is no https URL either
    ("http://[::1", None, True),
    ("http://router:notaport", None, True),
])
async def test_plain_http_beyond_loopback_is_refused_unless_switched_on(router, monkeypatch, caplog, url, allow,
                                                                        refused):
    port = router.url.rsplit(":", 1)[1]
    monkeypatch.setenv("ROUTER_URL", url.format(port=port))
    if allow is None:
        monkeypatch.delenv("CORVEXA_ALLOW_HTTP", raising=False)
    else:
        monkeypatch.setenv("CORVEXA_ALLOW_HTTP", allow)
    router.reply(200, json_body={"status": "done"})
    with caplog.at_level(logging.ERROR, logger="corvexa.taskferry"):
        answer = json.loads(await get_job("j"))
    if refused:
        assert answer["error"] == "not_configured" and router.requests == []
        assert answer["detail"].startswith("ROUTER_URL must use https") and "CORVEXA_ALLOW_HTTP=1" in answer["detail"]
        assert [r.getMessage() for r in caplog.records] == [answer["detail"] + "; the job service is not called"]
    else:
        assert answer == {"status": "ok", "job": {"status": "done"}} and len(router.requests) == 1


async def test_cancellation_goes_on_and_leaves_nothing_behind(router):
    router.reply(200, json_body={"status": "done"}, delay=0.3)
    task = asyncio.ensure_future(get_job("slow"))
    while not router.requests:
        await asyncio.sleep(0.01)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    router.reply(200, json_body={"status": "done"})
    assert await get_job("next") == '{"status": "ok", "job": {"status": "done"}}'


# ----- the envelope --------------------------------------------------------------------------------


def test_envelope_members_keep_their_place_when_replaced():
    assert taskferry._error("x", "d", error="y", http_status=500) == (
        '{"status": "error", "error": "y", "detail": "d", "http_status": 500}'
    )
    assert taskferry._ok(job={"nome": "ação"}) == '{"status": "ok", "job": {"nome": "ação"}}'
    assert taskferry._ok(status="replaced", job_id="j") == '{"status": "replaced", "job_id": "j"}'
    with pytest.raises(TypeError):
        taskferry._error(1, "d")


# ----- memory ------------------------------------------------------------------------------------


@pytest.mark.rss
def test_many_tool_calls_do_not_leak(router, monkeypatch):
    async def local(n):  # answered without a request
        for _ in range(n):
            await invoke_raw(GET_JOB, {"job_id": ".."})
            await invoke_raw(DISPATCH, _full_dispatch_args(task="t", job_type="Coding"))
            await dispatch_job("t", "text", max_agents=2.0)

    async def exchanges(n):
        for i in range(n):
            router.reply(404 if i % 2 else 200, json_body={"detail": "x" * 100})
            await get_job(f"j{i}")

    def burst():
        monkeypatch.delenv("ROUTER_URL", raising=False)
        asyncio.run(local(2_000))
        monkeypatch.setenv("ROUTER_URL", router.url)
        asyncio.run(exchanges(8))

    assert_flat(burst_growths(burst), traced=64 * 1024, resident=2 * 1024 * 1024)
