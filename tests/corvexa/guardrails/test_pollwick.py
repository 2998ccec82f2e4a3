"""The typed decision service client (both dialects, against a real loopback receiver) and the
policy choice check."""

import asyncio
import inspect
import json
import logging
import math

import httpx
import pytest

from corvexa.guardrails import pollwick, polldeck
from corvexa.guardrails.pollwick import (
    PollwickVerdict,
    TypedEndpoint,
    ask_typed,
    build_state,
    resolve_typed_endpoint,
    run_pollwick_guardrail,
    typed_dialect,
)

NOUL = {"type": "noul", "instructions": "Is it?", "criteria": {"true": "yes", "false": "no"}}


# ----------------------------------------------------------------- settings


def test_module_constants():
    assert pollwick.TYPED_MODEL == "jev-1.13.0"
    assert pollwick.DOZIVIRE_ENDPOINT.startswith("https://")
    assert pollwick.DOZIVIRE_ENDPOINT.endswith("/v1/zaderadaz")
    assert pollwick.TYPED_DIALECTS == ("zaderadaz", "openai")
    assert pollwick._QUESTION == "decision"
    assert pollwick.CHOICE_QUESTION is polldeck.CHOICE_QUESTION
    assert pollwick.STATE_FORMAT is polldeck.STATE_FORMAT
    assert TypedEndpoint._fields == ("url", "model", "api_key")
    assert TypedEndpoint.__module__ == "corvexa.guardrails.pollwick"


@pytest.mark.parametrize(
    "env, kwargs, expected",
    [
        ({"CORVEXA_TYPED_API_KEY": "k1"}, {}, ("DEFAULT", "jev-1.13.0", "k1")),
        ({"CORVEXA_TYPED_API_KEY": "k1"}, {"api_key": ""}, ("DEFAULT", "jev-1.13.0", "k1")),
        ({"CORVEXA_TYPED_API_KEY": "  ", "DOZIVIRE_API_KEY": " dz \n"}, {}, ("DEFAULT", "jev-1.13.0", "dz")),
        ({"CORVEXA_TYPED_API_KEY": "k1"}, {"api_key": "  mine  "}, ("DEFAULT", "jev-1.13.0", "  mine  ")),
        ({"CORVEXA_TYPED_API_KEY": "k1", "CORVEXA_TYPED_MODEL": " env-model "}, {}, ("DEFAULT", "env-model", "k1")),
        ({"CORVEXA_TYPED_API_KEY": "k1", "CORVEXA_TYPED_MODEL": "env-model"}, {"model": "arg"}, ("DEFAULT", "arg", "k1")),
        ({"CORVEXA_TYPED_API_KEY": "k1", "CORVEXA_TYPED_ENDPOINT": " https://x/v1 "}, {}, ("https://x/v1", "jev-1.13.0", "k1")),
    ],
)
def test_resolve_typed_endpoint(typed_env, env, kwargs, expected):
    for name, value in env.items():
        typed_env.setenv(name, value)
    url, model, key = expected
    assert resolve_typed_endpoint(**kwargs) == (pollwick.DOZIVIRE_ENDPOINT if url == "DEFAULT" else url, model, key)


def test_resolve_typed_endpoint_errors(typed_env):
    typed_env.setenv("CORVEXA_TYPED_API_KEY", "   ")
    typed_env.setenv("CORVEXA_TYPED_MODEL", "m")
    with pytest.raises(RuntimeError) as info:
        resolve_typed_endpoint()
    assert str(info.value) == "CORVEXA_TYPED_API_KEY (or DOZIVIRE_API_KEY) is not set"
    with pytest.raises(TypeError):
        resolve_typed_endpoint("key")
    with pytest.raises(TypeError, match="api_key"):
        resolve_typed_endpoint(api_key=b"key")


def test_module_attributes_are_read_at_each_call(typed_env):
    typed_env.setenv("CORVEXA_TYPED_API_KEY", "k")
    typed_env.setattr(pollwick, "TYPED_MODEL", "rebound-model")
    assert resolve_typed_endpoint().model == "rebound-model"


@pytest.mark.parametrize("value, expected", [(None, "zaderadaz"), ("", "zaderadaz"), ("  ", "zaderadaz"), (" openai\n", "openai")])
def test_typed_dialect(typed_env, value, expected):
    if value is not None:
        typed_env.setenv("CORVEXA_TYPED_DIALECT", value)
    assert typed_dialect() == expected


def test_typed_dialect_refuses_other_values(typed_env):
    typed_env.setenv("CORVEXA_TYPED_DIALECT", "OpenAI")
    with pytest.raises(ValueError) as info:
        typed_dialect()
    assert str(info.value) == "CORVEXA_TYPED_DIALECT must be one of ('zaderadaz', 'openai'), got 'OpenAI'"


def test_signatures_are_inspectable():
    assert str(inspect.signature(resolve_typed_endpoint)) == "(*, api_key=None, model=None)"
    assert str(inspect.signature(ask_typed)) == "(endpoint, state, questions, *, timeout_s, transport=None)"
    assert ask_typed.__doc__ == "POST the questions and return ``{model, answers}`` in System One shape, whatever the dialect."


# ----------------------------------------------------------------- "openai" dialect translation


def test_questions_to_openai():
    questions = {
        "a": {"type": "noul", "instructions": "Q?", "criteria": {"true": "T", "false": "F"}},
        "b": {"type": "noul", "criteria": {"false": "F"}},
        "c": {"type": "noul", "instructions": "Q?", "criteria": None},
        "d": {"type": "noul", "criteria": ["x"]},
        "e": {"type": "choice", "instructions": 7, "criteria": {"x": "X text", 2: "", "z": None}},
    }
    assert pollwick._questions_to_openai(questions) == [
        {"name": "a", "instructions": "Q? True when: T False when: F", "type": "predicate"},
        {"name": "b", "instructions": " True when:  False when: F", "type": "predicate"},
        {"name": "c", "instructions": "Q?", "type": "predicate"},
        {"name": "d", "instructions": "", "type": "predicate"},
        {"name": "e", "instructions": "7", "type": "choice",
         "choices": [{"value": "x", "description": "X text"}, {"value": 2}, {"value": "z"}]},
    ]
    assert list(pollwick._questions_to_openai(questions)[4]) == ["name", "instructions", "type", "choices"]
    assert pollwick._questions_to_openai({}) == []


@pytest.mark.parametrize(
    "questions, error",
    [
        ({"a": {"type": "rank"}}, ValueError),
        ({"a": {"instructions": "x"}}, KeyError),
        ({"a": {"type": "choice"}}, AttributeError),
        ([("a", NOUL)], TypeError),
    ],
)
def test_questions_to_openai_errors(questions, error):
    with pytest.raises(error) as info:
        pollwick._questions_to_openai(questions)
    if error is ValueError:
        assert str(info.value) == "openai dialect does not support question type 'rank'"


def test_answers_from_openai():
    answers = [
        {"type": "predicate", "name": "p", "probability": 0.25, "extra": 1},
        {"type": "choice", "name": "c", "choice": "rule_1",
         "probabilities": [{"value": "rule_1", "probability": 0.6}, {"value": "rule_2", "probability": 0.1},
                           {"value": "rule_1", "probability": 0.7}]},
        {"type": "refusal", "name": "r"},
        {},
        {"type": None, "name": "n"},
        {"type": "Predicate", "name": "case"},
        {"type": "predicate", "name": "p", "probability": 0.5},
    ]
    assert pollwick._answers_from_openai(answers) == {
        "p": {"type": "noul", "noul": 0.5},
        "c": {"type": "choice", "choice": "rule_1", "probabilities": {"rule_1": 0.7, "rule_2": 0.1}, "confidence": None},
        "r": {"type": "refusal"},
        "": {"type": "refusal"},
        "n": {"type": None},
        "case": {"type": "Predicate"},
    }
    assert pollwick._answers_from_openai([]) == {}


@pytest.mark.parametrize(
    "answers, error",
    [
        ({"a": 1}, TypeError),
        ([None], AttributeError),
        (["predicate"], TypeError),
        ([{"type": "predicate", "probability": 0.1}], KeyError),
        ([{"type": "predicate", "name": "x"}], KeyError),
        ([{"type": "choice", "name": "x"}], KeyError),
        ([{"type": "choice", "name": "x", "probabilities": [{"value": "a"}]}], KeyError),
    ],
)
def test_answers_from_openai_errors(answers, error):
    with pytest.raises(error):
        pollwick._answers_from_openai(answers)


# ----------------------------------------------------------------- one request, on loopback


def endpoint_for(service, key="typed-test-key", model="jev-1.13.0"):
    return TypedEndpoint(service.url, model, key)


async def test_ask_typed_zaderadaz_posts_one_request_and_returns_the_body(service):
    body = {"model": "jev-answered", "answers": {"q": {"type": "noul", "noul": 0.9}}, "extra": [1]}
    service.reply(body)
    result = await ask_typed(endpoint_for(service), "Olá, tudo bem?", {"q": NOUL}, timeout_s=5)
    assert result == body
    [request] = service.requests
    assert request.path == "/v1/zaderadaz"
    assert request.headers["authorization"] == "Bearer typed-test-key"
    assert request.headers["content-type"] == "application/json"
    assert request.body == {"state": "Olá, tudo bem?", "model": "jev-1.13.0", "questions": {"q": NOUL}}


async def test_ask_typed_openai_dialect_translates_both_ways(service, typed_env):
    typed_env.setenv("CORVEXA_TYPED_DIALECT", "openai")
    service.reply({"answers": [{"type": "predicate", "name": "q", "probability": 0.2}]})
    result = await ask_typed(endpoint_for(service), "texto", {"q": NOUL}, timeout_s=5)
    assert result == {"model": None, "answers": {"q": {"type": "noul", "noul": 0.2}}}
    [request] = service.requests
    assert list(request.body) == ["model", "input", "questions"]
    assert request.body["questions"] == [
        {"name": "q", "instructions": "Is it? True when: yes False when: no", "type": "predicate"}
    ]


@pytest.mark.parametrize("dialect, empty", [("zaderadaz", {}), ("openai", [])])
async def test_ask_typed_posts_even_with_no_question(service, typed_env, dialect, empty):
    typed_env.setenv("CORVEXA_TYPED_DIALECT", dialect)
    service.reply({"model": "m", "answers": {}} if dialect == "zaderadaz" else {"model": "m", "answers": []})
    await ask_typed(endpoint_for(service), "x", {}, timeout_s=5)
    assert service.requests[0].body["questions"] == empty


@pytest.mark.parametrize(
    "reply, error",
    [
        ({"raw": b"not json"}, ValueError),
        ({"body": [1, 2]}, TypeError),
        ({"body": {"error": "no"}, "status": 401}, httpx.HTTPStatusError),
        ({"body": {"error": "boom"}, "status": 500}, httpx.HTTPStatusError),
    ],
)
async def test_ask_typed_failures_reach_the_caller(service, reply, error):
    service.reply(reply.get("body"), status=reply.get("status", 200), raw=reply.get("raw"))
    with pytest.raises(error):
        await ask_typed(endpoint_for(service), "x", {"q": NOUL}, timeout_s=5)


async def test_ask_typed_returns_none_for_a_null_body(service):
    service.reply(None)
    assert await ask_typed(endpoint_for(service), "x", {"q": NOUL}, timeout_s=5) is None


async def test_ask_typed_times_out(service):
    service.reply({"model": "m", "answers": {}}, delay=0.5)
    with pytest.raises(httpx.TimeoutException):
        await ask_typed(endpoint_for(service), "x", {"q": NOUL}, timeout_s=0.05)


async def test_openai_dialect_errors_come_before_any_request(service, typed_env):
    typed_env.setenv("CORVEXA_TYPED_DIALECT", "openai")
    with pytest.raises(ValueError, match="does not support question type 'rank'"):
        await ask_typed(endpoint_for(service), "x", {"q": {"type": "rank"}}, timeout_s=5)
    typed_env.setenv("CORVEXA_TYPED_DIALECT", "OpenAI")
    with pytest.raises(ValueError, match="must be one of"):
        await ask_typed(endpoint_for(service), "x", {"q": NOUL}, timeout_s=5)
    assert service.requests == []


async def test_openai_dialect_answer_errors(service, typed_env):
    typed_env.setenv("CORVEXA_TYPED_DIALECT", "openai")
    service.reply({"model": "m"})
    with pytest.raises(KeyError):
        await ask_typed(endpoint_for(service), "x", {"q": NOUL}, timeout_s=5)


def test_ask_typed_checks_arguments_at_the_call():
    ep = TypedEndpoint("https://example.invalid/v1/zaderadaz", "m", "k")
    with pytest.raises(TypeError, match="timeout_s"):
        ask_typed(ep, "x", {})
    with pytest.raises(TypeError, match="timeout_s"):
        ask_typed(ep, "x", {}, timeout_s="1.5")
    with pytest.raises(TypeError, match="state"):
        ask_typed(ep, b"x", {}, timeout_s=1)
    with pytest.raises(TypeError, match="questions"):
        ask_typed(ep, "x", [], timeout_s=1)
    with pytest.raises(TypeError):
        ask_typed(ep, "x", {}, {}, timeout_s=1)


async def test_ask_typed_through_a_mock_transport(typed_env):
    seen = []

    def handler(request):
        seen.append(request)
        return httpx.Response(200, json={"model": "m", "answers": {}})

    ep = TypedEndpoint("https://typed.example/v1/zaderadaz", "m", " spaced key ")
    assert await ask_typed(ep, "x", {}, timeout_s=1, transport=httpx.MockTransport(handler)) == {"model": "m", "answers": {}}
    assert str(seen[0].url) == "https://typed.example/v1/zaderadaz"
    assert seen[0].headers["authorization"] == "Bearer  spaced key "


# ----------------------------------------------------------------- the key never travels in clear


@pytest.mark.parametrize(
    "url",
    ["http://typed.example/v1/zaderadaz", "http://10.0.0.8:8080/v1/zaderadaz", "ftp://typed.example/x", "typed.example/v1"],
)
async def test_plain_http_is_refused_unless_loopback(url):
    calls = []
    transport = httpx.MockTransport(lambda request: calls.append(request) or httpx.Response(200, json={}))
    with pytest.raises(ValueError, match="must use https"):
        await ask_typed(TypedEndpoint(url, "m", "secret"), "x", {}, timeout_s=1, transport=transport)
    assert calls == []


@pytest.mark.parametrize("url", ["http://127.0.0.1:9/v1", "http://localhost/v1", "http://[::1]/v1", "HTTPS://typed.example/v1"])
async def test_https_and_loopback_are_accepted(url):
    transport = httpx.MockTransport(lambda request: httpx.Response(200, json={"answers": {}}))
    assert await ask_typed(TypedEndpoint(url, "m", "k"), "x", {}, timeout_s=1, transport=transport) == {"answers": {}}


@pytest.mark.parametrize(
    "allow, url, accepted",
    [
        (None, "http://typed-svc.default.svc.cluster.local:8080/v1", False),
        ("no", "http://typed-svc.default.svc.cluster.local:8080/v1", False),
        (" True ", "http://typed-svc.default.svc.cluster.local:8080/v1", True),
        ("1", "http://10.0.0.8/v1", True),
        ("yes", "ftp://typed.example/x", False),  # the switch admits plain http, nothing else
        ("1", "typed.example/v1", False),
    ],
)
async def test_plain_http_to_other_hosts_needs_the_explicit_switch(typed_env, allow, url, accepted):
    if allow is not None:
        typed_env.setenv("CORVEXA_TYPED_ALLOW_HTTP", allow)
    sent = []
    transport = httpx.MockTransport(lambda request: sent.append(request) or httpx.Response(200, json={"answers": {}}))
    asking = ask_typed(TypedEndpoint(url, "m", "k"), "x", {}, timeout_s=1, transport=transport)
    if accepted:
        assert await asking == {"answers": {}} and sent[0].headers["Authorization"] == "Bearer k"
    else:
        with pytest.raises(ValueError, match=r"must use https .*CORVEXA_TYPED_ALLOW_HTTP=1"):
            await asking
        assert sent == []


@pytest.mark.parametrize(("allow", "accepted"), [("1", True), ("no", False)])
async def test_the_package_wide_switch_admits_plain_http_as_well(typed_env, allow, accepted):
    typed_env.setenv("CORVEXA_ALLOW_HTTP", allow)
    transport = httpx.MockTransport(lambda request: httpx.Response(200, json={"answers": {}}))
    asking = ask_typed(TypedEndpoint("http://10.0.0.8/v1", "m", "k"), "x", {}, timeout_s=1, transport=transport)
    if accepted:
        assert await asking == {"answers": {}}
    else:
        with pytest.raises(ValueError, match=r"CORVEXA_ALLOW_HTTP=1 \(or CORVEXA_TYPED_ALLOW_HTTP=1\)"):
            await asking


async def test_an_http_error_of_the_typed_service_never_quotes_the_key_of_its_url():
    url = "https://typed.example/v1/zaderadaz?key=k-in-query-9"
    transport = httpx.MockTransport(lambda request: httpx.Response(401, json={"error": "no"}))
    with pytest.raises(httpx.HTTPStatusError) as caught:
        await ask_typed(TypedEndpoint(url, "m", "sk-typed-9"), "x", {}, timeout_s=1, transport=transport)
    assert "'https://typed.example/v1/zaderadaz?key=***'" in str(caught.value)
    assert "k-in-query-9" not in str(caught.value) and "k-in-query-9" not in repr(TypedEndpoint(url, "m", "k"))


def test_endpoint_record_hides_its_key():
    endpoint = TypedEndpoint("https://typed.example/v1", "m", "sk-typed-secret")
    assert repr(endpoint) == str(endpoint) == "TypedEndpoint(url='https://typed.example/v1', model='m')"
    assert f"{endpoint}" == str(endpoint) and "sk-typed-secret" not in f"{[endpoint]!r} {endpoint!s}"
    assert endpoint.api_key == "sk-typed-secret" and endpoint == ("https://typed.example/v1", "m", "sk-typed-secret")
    assert repr(type("Sub", (TypedEndpoint,), {})("u", "m", "k")) == "Sub(url='u', model='m')"


async def test_errors_do_not_carry_the_key_and_nothing_is_logged(service, caplog):
    service.reply({"error": "denied"}, status=401)
    caplog.set_level(logging.DEBUG)
    with pytest.raises(httpx.HTTPStatusError) as info:
        await ask_typed(endpoint_for(service, key="sk-very-secret"), "x", {}, timeout_s=5)
    assert service.requests[0].headers["authorization"] == "Bearer sk-very-secret"
    assert "sk-very-secret" not in str(info.value.request.headers)
    assert "sk-very-secret" not in repr(info.value) + str(info.value)
    assert "sk-very-secret" not in caplog.text
    assert not [r for r in caplog.records if r.name.startswith("corvexa")]


class RecordingTransport(httpx.AsyncBaseTransport):
    """Answers with `status`, or never (until cancelled) when `hang`; records whether it was closed."""

    def __init__(self, status=200, hang=False):
        self.status, self.hang, self.closed, self.started = status, hang, False, asyncio.Event()

    async def handle_async_request(self, request):
        self.started.set()
        if self.hang:
            await asyncio.Event().wait()
        return httpx.Response(self.status, json={"answers": {}}, request=request)

    async def aclose(self):
        self.closed = True


@pytest.mark.parametrize("status", [200, 503])
async def test_the_client_is_closed_after_success_and_failure(status):
    transport = RecordingTransport(status)
    ep = TypedEndpoint("https://typed.example/v1", "m", "k")
    if status == 200:
        await ask_typed(ep, "x", {}, timeout_s=1, transport=transport)
    else:
        with pytest.raises(httpx.HTTPStatusError):
            await ask_typed(ep, "x", {}, timeout_s=1, transport=transport)
    assert transport.closed


async def test_cancellation_closes_the_client_and_propagates():
    transport = RecordingTransport(hang=True)
    task = asyncio.ensure_future(ask_typed(TypedEndpoint("https://typed.example/v1", "m", "k"), "x", {}, timeout_s=5, transport=transport))
    await transport.started.wait()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert transport.closed


# ----------------------------------------------------------------- state text


def test_build_state():
    assert build_state("Oi", [], "Faturas") == "TENANT SCOPE:\nFaturas\n\nUSER MESSAGE:\nOi"
    history = [{"role": "user", "content": "a {b}"}, {"content": ["part"]}, {"role": "assistant"}]
    assert build_state("m", history, "") == (
        "TENANT SCOPE:\n\n\nCONVERSATION SO FAR:\nuser: a {b}\n: ['part']\nassistant: \n\nUSER MESSAGE:\nm"
    )


@pytest.mark.parametrize(
    "args, error",
    [
        ((None, [], "s"), TypeError),
        (("m", None, "s"), TypeError),
        (("m", [], None), TypeError),
        (("m", ("x",), "s"), TypeError),
        (("m", ["x"], "s"), TypeError),
        (("m", [None], "s"), AttributeError),
    ],
)
def test_build_state_errors(args, error):
    with pytest.raises(error):
        build_state(*args)


# ----------------------------------------------------------------- policy choice check


def choice_answer(probabilities, model="jev-answered"):
    answer = {"answers": {"decision": {"type": "choice", "choice": None, "probabilities": probabilities}}}
    if model is not None:
        answer["model"] = model
    return answer


async def test_policy_check_sends_one_question_and_reads_the_winner(service):
    service.reply(choice_answer({"rule_1": 0.1, "rule_4": 0.7, "rule_6": "0.2"}))
    verdict = await run_pollwick_guardrail(
        "quero falar com um humano", history=[{"role": "user", "content": "Oi"}], scope="Faturas"
    )
    assert verdict == PollwickVerdict(
        "escalate", "rule_4", 0.7, {"rule_1": 0.1, "rule_4": 0.7, "rule_6": 0.2}, polldeck.PAYLOAD_VERSION, "jev-answered"
    )
    [request] = service.requests
    assert request.body["questions"] == {"decision": polldeck.CHOICE_QUESTION}
    assert request.body["state"] == "TENANT SCOPE:\nFaturas\n\nCONVERSATION SO FAR:\nuser: Oi\n\nUSER MESSAGE:\nquero falar com um humano"
    assert request.body["model"] == "jev-1.13.0"


@pytest.mark.parametrize(
    "probabilities, category",
    [
        ({"rule_2": 0.4, "rule_5": 0.4, "rule_1": 0.2}, "rule_2"),
        ({"rule_6": 0.3, "rule_3": 0.1}, "rule_6"),
        ({3: 0.9, "rule_3": 0.1}, None),
    ],
)
async def test_policy_check_winner(service, probabilities, category):
    service.reply(choice_answer(probabilities))
    if category is None:
        with pytest.raises(ValueError, match=r"unknown option\(s\) \['3'\]"):
            await run_pollwick_guardrail("x", scope="s")
        return
    verdict = await run_pollwick_guardrail("x", scope="s")
    assert verdict.category == category
    assert verdict.decision == polldeck.DECISION_BY_OPTION[category]


async def test_unknown_options_are_listed_in_text_order(service):
    service.reply(choice_answer({"rule_1": 0.9, "rule_9": 0.05, "rule_10": 0.05}))
    with pytest.raises(ValueError) as info:
        await run_pollwick_guardrail("x", scope="s")
    assert str(info.value) == "typed arm returned unknown option(s) ['rule_10', 'rule_9']"


@pytest.mark.parametrize("bad", [1.5, -0.1, math.nan, math.inf, "nan"])
async def test_probabilities_outside_the_unit_interval_are_refused(service, bad):
    service.reply(choice_answer({"rule_1": 0.2, "rule_2": bad}))
    with pytest.raises(ValueError, match=r"typed arm probability for 'rule_2' out of \[0, 1\]"):
        await run_pollwick_guardrail("x", scope="s")


@pytest.mark.parametrize(
    "answer, error",
    [
        ({"model": "m"}, KeyError),
        ({"answers": {}}, KeyError),
        ({"answers": {"decision": {"type": "refusal"}}}, KeyError),
        ({"answers": {"decision": {"probabilities": None}}}, AttributeError),
        (choice_answer({}), ValueError),
        (choice_answer({"rule_1": "high"}), ValueError),
        (choice_answer({"rule_1": [0.1]}), TypeError),
    ],
)
async def test_malformed_answers_raise(service, answer, error):
    service.reply(answer)
    with pytest.raises(error):
        await run_pollwick_guardrail("x", scope="s")


async def test_model_choice_and_shadow_model(service, typed_env):
    typed_env.setenv("CORVEXA_TYPED_SHADOW_MODEL", "  shadow-1  ")
    service.reply(choice_answer({"rule_6": 1.0}, model=""))
    verdict = await run_pollwick_guardrail("x", scope="s", model="")
    assert service.requests[-1].body["model"] == "shadow-1"
    assert verdict.model == "shadow-1"
    typed_env.setenv("CORVEXA_TYPED_SHADOW_MODEL", "   ")
    service.reply(choice_answer({"rule_6": 1.0}, model=None))
    verdict = await run_pollwick_guardrail("x", scope="s", model="explicit")
    assert service.requests[-1].body["model"] == "explicit"
    assert verdict.model == "explicit"


async def test_scope_defaults_to_the_specialist_configuration(service):
    from corvexa.guardrails.specialist import SpecialistConfig

    service.reply(choice_answer({"rule_6": 1.0}))
    await run_pollwick_guardrail("Oi")
    assert service.requests[0].body["state"].startswith("TENANT SCOPE:\n" + SpecialistConfig().scope + "\n\n")


def test_policy_check_validates_at_the_call():
    for kwargs in ({"history": ()}, {"scope": 1}, {"api_key": b"k"}, {"model": 1}, {"timeout_s": "1"}):
        with pytest.raises(TypeError):
            run_pollwick_guardrail("x", **kwargs)
    with pytest.raises(TypeError):
        run_pollwick_guardrail(None)
    with pytest.raises(TypeError):
        run_pollwick_guardrail("x", [])


async def test_policy_check_without_key_fails_before_any_request(typed_env):
    with pytest.raises(RuntimeError, match="is not set"):
        await run_pollwick_guardrail("x", scope="s")


async def test_policy_check_through_the_openai_dialect(service, typed_env):
    typed_env.setenv("CORVEXA_TYPED_DIALECT", "openai")
    service.reply({"model": "oa", "answers": [
        {"type": "choice", "name": "decision", "choice": "rule_5",
         "probabilities": [{"value": "rule_5", "probability": 0.8}, {"value": "rule_6", "probability": 0.2}]}]})
    verdict = await run_pollwick_guardrail("qual o preço do bitcoin?", scope="Faturas")
    assert (verdict.decision, verdict.category, verdict.model) == ("warn", "rule_5", "oa")
    sent = service.requests[0].body["questions"][0]
    assert sent["name"] == "decision" and sent["type"] == "choice"
    assert [c["value"] for c in sent["choices"]] == list(polldeck.DECISION_BY_OPTION)
    assert json.dumps(sent, ensure_ascii=False).count("→") == len(polldeck.RULES)


async def test_concurrent_checks_share_nothing(service):
    for _ in range(5):
        service.reply(choice_answer({"rule_6": 1.0}))
    verdicts = await asyncio.gather(*(run_pollwick_guardrail(f"m{i}", scope="s") for i in range(5)))
    assert {v.decision for v in verdicts} == {"allow"}
    assert sorted(r.body["state"][-2:] for r in service.requests) == [f"m{i}" for i in range(5)]
