"""Token log-probability signals, context flattening and the true/false probe."""

import asyncio
import enum
import math
from collections import namedtuple
from types import SimpleNamespace

import openai
import pytest

from corvexa.verification import confidence
from corvexa.verification.confidence import (
    LogprobCaptureClient,
    extract_label_confidences,
    flatten_context_text,
    generation_min_logprob,
    harden_low_confidence_supported,
    run_p_true_probe,
)
from tests.support.openai_server import Reply, chat_reply

field = confidence._field

# Two claims labelled Supported: the first label is one token, the second is split in two.
TOKENS = [('{"claims": [{"text": "Supported here", "label": "', -0.05), ("Supported", -1.1),
          ('"}, {"label": "', -0.01), ("Sup", -2.3), ("ported", -0.4), ('"}]}', -0.02)]


def entries(as_objects=False):
    made = [{"token": t, "logprob": lp} for t, lp in TOKENS]
    return [SimpleNamespace(**e) for e in made] if as_objects else made


def labels(*names):
    return [{"label": n} for n in names]


def approx(values):
    return [None if v is None else pytest.approx(v, abs=1e-4) for v in values]


def test_field_reads_mappings_and_attributes():
    class Dict(dict):
        def get(self, key, default=None):
            return "overridden"

    assert field({"token": "a"}, "token") == "a" and field({}, "token") is None
    assert field(Dict(token="a"), "token") == "overridden"
    assert field(SimpleNamespace(token="a"), "token") == "a" and field(object(), "token") is None

    class Broken:
        @property
        def token(self):
            raise KeyError("boom")

    with pytest.raises(KeyError):
        field(Broken(), "token")
    with pytest.raises(TypeError):
        field({}, 3)


@pytest.mark.parametrize("as_objects", [False, True], ids=["mappings", "objects"])
@pytest.mark.parametrize(
    "claims, expected",
    [
        (labels("Supported", "Supported"), [0.3329, 0.1003]),
        (labels("Supported", "Insufficient", "Supported"), [0.3329, None, 0.1003]),
        ([{}, {"label": ""}, {"label": "Supported"}], [None, None, 0.3329]),
        (labels("Supported", "Supported", "Supported"), [0.3329, 0.1003, None]),
    ],
)
def test_label_confidences_bind_in_claim_order(as_objects, claims, expected):
    assert extract_label_confidences(entries(as_objects), claims) == approx(expected)


def test_label_confidence_edge_cases():
    assert extract_label_confidences(None, labels("Supported")) is None
    assert extract_label_confidences([], labels("Supported")) is None
    assert extract_label_confidences(entries(), []) is None
    broken = entries()
    broken[-1]["logprob"] = None
    assert extract_label_confidences(broken, labels("Supported")) is None
    no_space = [{"token": '{"label":"Supported"}', "logprob": -0.1}]
    assert extract_label_confidences(no_space, labels("Supported")) == [None]
    quote_and_label = [{"token": '{"label": "Sup', "logprob": 0.0}, {"token": 'ported"}', "logprob": -3.0}]
    assert extract_label_confidences(quote_and_label, labels("Supported")) == [1.0]
    with pytest.raises(TypeError):
        extract_label_confidences(entries(), [["label"]])
    with pytest.raises(AttributeError):
        extract_label_confidences(entries(), [None])
    with pytest.raises(ValueError):
        extract_label_confidences([{"token": "x", "logprob": "high"}], labels("x"))


def test_generation_min_logprob():
    values = [{"logprob": -0.2}, {"logprob": None}, SimpleNamespace(logprob=-1.5), {"logprob": -0.01}]
    assert generation_min_logprob(values) == -1.5
    assert generation_min_logprob([{"logprob": None}]) is None and generation_min_logprob(None) is None
    with pytest.raises(TypeError):
        generation_min_logprob(({"logprob": -1},))


def test_hardening_only_demotes_supported_below_the_floor():
    claims = [{"label": "Supported", "text": "a"}, {"label": "Supported"}, {"label": "supported"},
              {"label": "Supported"}, {"label": "Insufficient"}]
    confidences = [0.2, 0.5, 0.1, None, 0.1]
    assert harden_low_confidence_supported(claims, confidences, floor=0.5) is True
    assert claims == [{"label": "Insufficient", "text": "a", "lp_hardened": True}, {"label": "Supported"},
                      {"label": "supported"}, {"label": "Supported"}, {"label": "Insufficient"}]
    assert harden_low_confidence_supported(claims, confidences, floor=0.5) is False  # nothing left to demote
    assert harden_low_confidence_supported(claims, confidences[:2], floor=1) is False
    assert harden_low_confidence_supported(claims, None, floor=1) is False
    with pytest.raises(TypeError):
        harden_low_confidence_supported(claims, confidences, 0.5)
    with pytest.raises(TypeError):
        harden_low_confidence_supported(claims, confidences, floor="0.5")


# ---------------------------------------------------------------- context flattening


class Level(enum.IntEnum):
    HIGH = 3


@pytest.mark.parametrize(
    "value, expected",
    [
        ({"a": 1, "b": [2.5, None, "x"], "c": {"d": True}}, "1 2.5 x True"),
        (["a", "", "b"], "a  b"),
        ([], ""), ({}, ""), ([[]], ""),
        (5, "5"), (True, "True"), (0.00001, "1e-05"),
        (("x", {"k": (1, 2)}), "x 1 2"),
        ([None, 1], "1"),
        (b"ab", "b'ab'"), (frozenset({1}), "frozenset({1})"),
        (namedtuple("P", "x y")(1, 2), "1 2"), ({Level.HIGH}, str(Level.HIGH)),
    ],
)
def test_flatten_context_text(value, expected):
    assert flatten_context_text(value) == expected


def test_flatten_passes_text_through_and_refuses_runaway_structures():
    text = "já é texto"
    assert flatten_context_text(text) is text and flatten_context_text(None) is None
    loop = [1]
    loop.append({"again": loop})
    with pytest.raises(ValueError, match="contains itself"):
        flatten_context_text(loop)
    deep = []
    for _ in range(100_000):
        deep = [deep]
    with pytest.raises(ValueError, match="nested"):
        flatten_context_text(deep)
    shared = [1]
    assert flatten_context_text([shared, shared]) == "1 1"  # repeated, not cyclic


# ---------------------------------------------------------------- true/false probe against a real client


def probe_reply(alternatives, content=True):
    def render(request):
        first = {"token": "True", "logprob": -0.1,
                 "top_logprobs": [{"token": t, "logprob": lp} for t, lp in alternatives]}
        choice = {"index": 0, "finish_reason": "length", "message": {"role": "assistant", "content": "True"},
                  "logprobs": {"content": [first]} if content else None}
        return Reply(body={"id": "c", "object": "chat.completion", "created": 0, "model": "m", "choices": [choice]})
    return render


@pytest.mark.parametrize(
    "alternatives, expected",
    [
        ([("True", math.log(0.6)), ("False", math.log(0.2)), ("Maybe", -0.1)], 0.75),
        ([("True", -0.5), (" true", -0.7)], 1.0),
        ([("False", -0.1), ("FALSEHOOD", -2.0)], 0.0),
        ([("T", -0.1), ("Yes", -0.2)], None),
        ([("True", None), ("False", -0.3)], 0.0),
    ],
)
async def test_p_true_probe(openai_server, alternatives, expected):
    openai_server.chat.add(probe_reply(alternatives))
    async with openai.AsyncOpenAI(base_url=openai_server.base_url, api_key="sk-test", max_retries=0) as c:
        result = await run_p_true_probe(client=c, model="judge", draft="A taxa é {x}%.", timeout_s=5)
    assert result == (None if expected is None else pytest.approx(expected))
    body = openai_server.chat.requests[-1].body
    assert body["messages"] == [
        {"role": "system", "content": confidence._P_TRUE_SYSTEM},
        {"role": "user", "content": "Statement by an assistant:\nA taxa é {x}%.\n\n"
                                    "Is every factual assertion in this statement true? Answer True or False."},
    ]
    assert (body["model"], body["max_tokens"], body["logprobs"], body["top_logprobs"]) == ("judge", 1, True, 8)


async def test_p_true_probe_without_signal_and_with_failures(openai_server):
    async with openai.AsyncOpenAI(base_url=openai_server.base_url, api_key="sk-test", max_retries=0) as c:
        openai_server.chat.add(probe_reply([], content=False))
        assert await run_p_true_probe(client=c, model="m", draft="d", timeout_s=5) is None
        openai_server.chat.add(Reply(body={"id": "c", "object": "chat.completion", "created": 0, "model": "m",
                                           "choices": []}))
        assert await run_p_true_probe(client=c, model="m", draft="d", timeout_s=5) is None
        openai_server.chat.add(lambda r: Reply(body=probe_reply([("True", -0.1)])(r).body, delay=0.5))
        with pytest.raises(asyncio.TimeoutError):
            await run_p_true_probe(client=c, model="m", draft="d", timeout_s=0.05)
        openai_server.chat.add_error(400, "model not found")
        with pytest.raises(openai.BadRequestError):
            await run_p_true_probe(client=c, model="m", draft="d", timeout_s=5)
    with pytest.raises(TypeError):
        await run_p_true_probe(client=c, model="m", draft="d", timeout_s=None)
    with pytest.raises(TypeError):
        run_p_true_probe(c, "m", "d", 1)


async def test_capture_client_falls_back_on_a_real_refusal(openai_server):
    openai_server.chat.add_error(400, "Unknown parameter: 'logprobs'.")
    openai_server.chat.add(chat_reply("Oi"))
    openai_server.chat.add(chat_reply("Oi de novo", logprobs=[("Oi", -0.1, [("Oi", -0.1)])]))
    async with openai.AsyncOpenAI(base_url=openai_server.base_url, api_key="sk-test", max_retries=0) as inner:
        client = LogprobCaptureClient(inner, top_logprobs=1)
        plain = await client.chat.completions.create(model="m", messages=[{"role": "user", "content": "oi"}])
        assert plain.choices[0].message.content == "Oi" and client.last_logprobs is None
        sent = [r.body for r in openai_server.chat.requests]
        assert (sent[0]["logprobs"], sent[0]["top_logprobs"]) == (True, 1) and "logprobs" not in sent[1]
        await client.chat.completions.create(model="m", messages=[])
        assert [e.token for e in client.last_logprobs] == ["Oi"]
        assert confidence.generation_min_logprob(client.last_logprobs) == -0.1
