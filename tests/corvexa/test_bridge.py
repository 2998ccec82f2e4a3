"""The coroutine bridge: native coroutines and async generators as asyncio sees them."""

import asyncio
import collections.abc
import contextlib
import gc
import re
import types
import warnings

import pytest

from corvexa_probes import bridge as probe
from tests.support.memory import assert_flat, burst_growths


# ---------------------------------------------------------------- awaitables


async def _coroutine():
    await asyncio.sleep(0)
    return "coro"


def _future():
    fut = asyncio.get_running_loop().create_future()
    asyncio.get_running_loop().call_soon(fut.set_result, "future")
    return fut


def _task():
    return asyncio.ensure_future(_coroutine())


@types.coroutine
def _generator_based():
    yield None
    return "gen-based"


class _Awaitable:
    def __await__(self):
        yield None
        return "custom"


class _Ready:
    """Finishes without ever suspending."""

    def __await__(self):
        return "ready"
        yield  # pragma: no cover


AWAITABLES = {
    "coroutine": (_coroutine, "coro"),
    "future": (_future, "future"),
    "task": (_task, "task-result"),
    "types.coroutine": (_generator_based, "gen-based"),
    "__await__": (_Awaitable, "custom"),
    "synchronous": (_Ready, "ready"),
    "native": (lambda: probe.await_value(_Ready()), "ready"),
}


@pytest.mark.parametrize("kind", AWAITABLES)
async def test_awaits_every_kind_of_awaitable(kind):
    make, expected = AWAITABLES[kind]
    if kind == "task":
        async def named():
            await asyncio.sleep(0)
            return "task-result"
        awaitable = asyncio.ensure_future(named())
    else:
        awaitable = make()
    assert await probe.await_value(awaitable) == expected


async def test_asyncio_accepts_native_coroutines():
    coro = probe.await_value(_coroutine())
    assert asyncio.iscoroutine(coro)
    assert isinstance(coro, collections.abc.Coroutine)
    assert coro.__name__ == "await_value"
    assert await asyncio.create_task(coro) == "coro"
    assert await asyncio.gather(probe.await_value(_Ready()), probe.native_chain(3)) == ["ready", 12]
    assert await asyncio.wait_for(probe.await_value(_coroutine()), 1) == "coro"


def test_asyncio_run_drives_a_native_coroutine():
    assert asyncio.run(probe.native_chain(5)) == 20


async def test_tuple_result_is_not_unpacked():
    assert await probe.return_tuple() == (1, 2)


async def test_exception_passes_through_with_identity():
    error = LookupError("kept")

    async def fail():
        await asyncio.sleep(0)
        raise error

    with pytest.raises(LookupError) as info:
        await probe.await_value(fail())
    assert info.value is error
    assert info.traceback  # the traceback travelled along


async def test_exception_caught_in_native_code_then_await_again():
    error = ValueError("inside")

    async def fail():
        await asyncio.sleep(0)
        raise error

    kind, caught = await probe.await_catching(fail())
    assert kind == "caught" and caught is error
    assert await probe.await_catching(_coroutine()) == ("value", "coro")


@pytest.mark.parametrize(
    ("make", "error", "message"),
    [
        (lambda: probe.raise_now("bad"), ValueError, "bad"),
        (probe.cpp_exception, RuntimeError, "boom from C++"),
        (probe.raise_stop_iteration, RuntimeError, "coroutine raised StopIteration"),
        (lambda: probe.await_value(42), TypeError, "can't be used in 'await' expression"),
    ],
)
async def test_errors_raised_by_native_frames(make, error, message):
    with pytest.raises(error, match=re.escape(message)):
        await make()


async def test_cancellation_reaches_the_frame_and_is_not_swallowed():
    log = []
    started = asyncio.Event()

    async def forever():
        started.set()
        await asyncio.sleep(3600)

    task = asyncio.create_task(probe.await_guarded(forever(), log))
    await started.wait()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert log == ["destroyed"]

    # a native frame that catches Exception must still let cancellation through
    task = asyncio.create_task(probe.await_catching(asyncio.sleep(3600)))
    await asyncio.sleep(0)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task


async def test_wait_for_timeout_cancels_the_native_frame():
    log = []
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(probe.await_guarded(asyncio.sleep(3600), log), 0.01)
    assert log == ["destroyed"]


def test_close_and_deallocation_run_destructors():
    log = []
    coro = probe.await_guarded(_Awaitable(), log)
    assert coro.send(None) is None  # parked on the delegate
    coro.close()
    assert log == ["destroyed"]
    with pytest.raises(RuntimeError, match="cannot reuse"):
        coro.send(None)

    log.clear()
    coro = probe.await_guarded(_Awaitable(), log)
    coro.send(None)
    del coro
    gc.collect()
    assert log == ["destroyed"]


def test_send_throw_protocol_by_hand():
    coro = probe.await_value(_Awaitable())
    with pytest.raises(TypeError, match="just-started"):
        coro.send(1)
    coro.send(None)
    with pytest.raises(StopIteration) as stop:
        coro.send(None)
    assert stop.value.value == "custom"

    coro = probe.await_catching(_Awaitable())
    coro.send(None)
    assert coro.throw(KeyError("k")) is None  # caught in C++, which then awaits sleep(0)
    with pytest.raises(StopIteration) as stop:
        coro.send(None)
    kind, caught = stop.value.value
    assert kind == "caught" and isinstance(caught, KeyError)

    coro = probe.await_value(_Awaitable())
    with pytest.raises(ZeroDivisionError):  # thrown before start: raised at once
        coro.throw(ZeroDivisionError)


def test_throw_into_a_delegate_without_throw_closes_it():
    class Iter:
        closed = False

        def __await__(self):
            return self

        def __iter__(self):
            return self

        def __next__(self):
            return None

        def close(self):
            Iter.closed = True

    coro = probe.await_catching(Iter())
    coro.send(None)
    assert coro.throw(KeyError("k")) is None  # caught in C++, which then awaits sleep(0)
    assert Iter.closed


def test_never_awaited_coroutine_warns():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        probe.await_value(_Ready())
        gc.collect()
    assert any("coroutine 'await_value' was never awaited" in str(w.message) for w in caught)


# ---------------------------------------------------------------- async generators


async def test_async_generator_iterates_and_finishes():
    log = []
    gen = probe.count(3, log)
    assert isinstance(gen, collections.abc.AsyncGenerator)
    assert [i async for i in gen] == [0, 1, 2]
    assert log == ["gen finished", "gen destroyed"]
    with pytest.raises(StopAsyncIteration):
        await gen.__anext__()


async def test_break_and_aclose_destroy_the_frame():
    log = []
    async with contextlib.aclosing(probe.count(10, log)) as gen:
        async for i in gen:
            if i == 1:
                break
    assert log == ["gen destroyed"]

    log.clear()
    gen = probe.count(10, log)
    assert await gen.__anext__() == 0
    await gen.aclose()
    assert log == ["gen destroyed"]
    with pytest.raises(StopAsyncIteration):
        await gen.__anext__()


async def test_async_generator_error_mid_stream():
    seen = []
    with pytest.raises(KeyError, match="after 2"):
        async for i in probe.fail_after(2):
            seen.append(i)
    assert seen == [0, 1]


async def test_async_generator_athrow_and_relay_of_python_generator():
    async def source():
        for c in "abc":
            await asyncio.sleep(0)
            yield c

    assert [x async for x in probe.relay(source())] == ["a", "b", "c"]
    gen = probe.count(5, [])
    await gen.__anext__()
    with pytest.raises(ValueError):
        await gen.athrow(ValueError("stop"))


async def test_only_one_anext_in_flight():
    gen = probe.relay(_slow_source())
    first = asyncio.ensure_future(gen.__anext__())
    await asyncio.sleep(0)
    with pytest.raises(RuntimeError, match="already running"):
        await gen.__anext__()
    assert await first == 1
    await gen.aclose()


async def _slow_source():
    await asyncio.sleep(0.01)
    yield 1


# ---------------------------------------------------------------- memory


@pytest.mark.rss
def test_many_coroutines_and_generators_do_not_leak():
    async def churn(n):
        for _ in range(n):
            await probe.await_value(_Ready())
            await probe.native_chain(1)
            async for _ in probe.count(2, []):
                pass
            coro = probe.await_value(_Awaitable())
            coro.send(None)
            coro.close()

    # 20k native coroutines and generators a burst: Python objects held by frames would show in
    # the traced memory, the native frames themselves in the resident size.
    assert_flat(burst_growths(lambda: asyncio.run(churn(5_000))), traced=128 * 1024, resident=2 * 1024 * 1024)


def test_many_tools_records_and_tool_calls_do_not_leak():
    from corvexa.streaming import ChatStreamEvent, format_sse

    async def churn(n):
        for i in range(n):
            tool = probe.make_echo_tool(None)
            assert await tool.on_invoke_tool(None, '{"text": "x"}') == "eco: x"
            format_sse(ChatStreamEvent(type="done", payload={"response": str(i)}))

    assert_flat(burst_growths(lambda: asyncio.run(churn(600))), traced=64 * 1024)
