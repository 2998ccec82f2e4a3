import asyncio
from types import SimpleNamespace

import pytest

from corvexa.verification.confidence import LogprobCaptureClient
from tests.support.memory import aburst_growths, assert_flat


class ApiError(Exception):
    def __init__(self, message, status_code=None):
        super().__init__(message)
        if status_code is not None:
            self.status_code = status_code


def response_with(content):
    return SimpleNamespace(choices=[SimpleNamespace(logprobs=SimpleNamespace(content=content))])


class FakeInner:
    """Answers scripted results (responses or exceptions) and records every call."""

    def __init__(self, *results):
        self.results = list(results)
        self.calls = []
        self.embeddings = "inner-embeddings"
        self.chat = SimpleNamespace(completions=SimpleNamespace(create=self._create, other="hidden"),
                                    extra="hidden")

    async def _create(self, **kwargs):
        self.calls.append(kwargs)
        result = self.results.pop(0)
        if isinstance(result, BaseException):
            raise result
        return result


@pytest.mark.parametrize(
    "top, caller, sent",
    [
        (None, {}, {"logprobs": True}),
        (5, {"top_logprobs": 2}, {"logprobs": True, "top_logprobs": 5}),
        (0, {}, {"logprobs": True, "top_logprobs": 0}),
        (None, {"logprobs": False, "top_logprobs": 3}, {"logprobs": True, "top_logprobs": 3}),
    ],
)
async def test_requests_logprobs_and_captures_entries(top, caller, sent):
    entries = [object(), object(), object()]
    inner = FakeInner(response_with(entries), response_with(None))
    client = LogprobCaptureClient(inner, top_logprobs=top)
    assert (client._inner, client._top_logprobs, client.last_logprobs) == (inner, top, None)
    kwargs = dict(model="m", messages=[], **caller)
    response = await client.chat.completions.create(**kwargs)
    assert inner.calls[0] == dict(model="m", messages=[], **sent)
    assert kwargs == dict(model="m", messages=[], **caller)
    assert response.choices[0].logprobs.content is entries
    assert client.last_logprobs == entries and client.last_logprobs is not entries
    assert all(a is b for a, b in zip(client.last_logprobs, entries))
    await client.chat.completions.create(model="m")
    assert client.last_logprobs is None


@pytest.mark.parametrize(
    "response",
    [SimpleNamespace(choices=[]), SimpleNamespace(choices=[SimpleNamespace(logprobs=None)]), response_with([]),
     SimpleNamespace()],
)
async def test_responses_without_entries_reset_capture(response):
    inner = FakeInner(response_with([1]), response)
    client = LogprobCaptureClient(inner)
    await client.chat.completions.create(model="m")
    assert await client.chat.completions.create(model="m") is response
    assert client.last_logprobs is None


@pytest.mark.parametrize(
    "error, retried",
    [
        (ApiError("Unknown parameter: 'logprobs'", 400), True),
        (ApiError("This model does not support LOGPROBS", 500), True),
        (ApiError("unsupported value", 400.0), True),
        (ApiError("unsupported value", 500), False),
        (ApiError("unsupported value", "400"), False),
        (ConnectionError("connection reset"), False),
    ],
)
async def test_refusal_is_retried_once_without_added_keywords(error, retried):
    plain = response_with([1])
    inner = FakeInner(response_with([7]), error, plain)
    client = LogprobCaptureClient(inner, top_logprobs=2)
    await client.chat.completions.create(model="m")
    assert client.last_logprobs == [7]
    if retried:
        assert await client.chat.completions.create(model="m", logprobs=False) is plain
        assert inner.calls[-1] == {"model": "m", "logprobs": False}
    else:
        with pytest.raises(type(error)) as info:
            await client.chat.completions.create(model="m", logprobs=False)
        assert info.value is error
    assert client.last_logprobs is None


async def test_failed_retry_propagates_without_third_call():
    second = ApiError("server down", 500)
    inner = FakeInner(ApiError("logprobs not allowed", 400), second, response_with([1]))
    client = LogprobCaptureClient(inner)
    with pytest.raises(ApiError) as info:
        await client.chat.completions.create(model="m")
    assert info.value is second and len(inner.calls) == 2


async def test_cancellation_leaves_capture_unchanged():
    started = asyncio.Event()

    class Slow(FakeInner):
        async def _create(self, **kwargs):
            started.set()
            await asyncio.sleep(10)

    inner = Slow()
    client = LogprobCaptureClient(inner)
    client.last_logprobs = ["previous"]
    task = asyncio.ensure_future(client.chat.completions.create(model="m"))
    await started.wait()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert client.last_logprobs == ["previous"]


def test_attributes_forward_to_inner_client_except_chat():
    inner = FakeInner()
    inner.azure_deployment = "prod"
    client = LogprobCaptureClient(inner)
    assert (client.embeddings, client.azure_deployment) == ("inner-embeddings", "prod")
    with pytest.raises(AttributeError):
        client.not_there
    with pytest.raises(AttributeError):
        client.chat.extra
    with pytest.raises(AttributeError):
        client.chat.completions.other
    assert client.chat.completions._owner is client
    with pytest.raises(TypeError):
        client.chat.completions.create("positional")
    with pytest.raises(TypeError, match="top_logprobs"):
        LogprobCaptureClient(inner, top_logprobs="5")
    with pytest.raises(TypeError):
        LogprobCaptureClient(inner, 5)



async def test_wrappers_and_calls_are_freed():
    import gc
    import weakref

    async def round_trip():
        inner = FakeInner(*[response_with([1, 2])] * 20, ApiError("logprob", 400), response_with(None))
        client = LogprobCaptureClient(inner)
        for _ in range(20):
            await client.chat.completions.create(model="m")
        await client.chat.completions.create(model="m")
        return weakref.ref(client)

    ref = await round_trip()
    gc.collect()
    assert ref() is None

    async def burst():
        for _ in range(60):
            await round_trip()

    assert_flat(await aburst_growths(burst), traced=40_000)
