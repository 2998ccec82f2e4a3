"""What plain Python can do to native coroutines and generators ends in a Python exception, never a crash."""

import asyncio
import gc
import subprocess
import sys
import textwrap
import threading
import time
import weakref

import pytest

from corvexa_probes import bridge as probe


def _isolated(code):
    """Runs `code` in a fresh interpreter: a crash there fails this test instead of the suite."""
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, f"exit {done.returncode}\n{done.stdout}\n{done.stderr}"
    assert done.stdout.strip().endswith("ok"), done.stdout + done.stderr


# ---------------------------------------------------------------- finalisation on a live object

FINALISATION = {
    "never-awaited-warning-as-error": """
        probe_obj = probe.return_tuple()
        warnings.simplefilter("error", RuntimeWarning)
        del probe_obj
        gc.collect()
        assert [name for name, _ in seen] == ["RuntimeWarning"], seen
        assert "return_tuple" in repr(seen[0][1])
    """,
    "dropped-in-a-delegate-whose-close-raises": """
        class Bad:
            def __await__(self):
                try:
                    yield None
                finally:
                    raise KeyError("close failed")
        c = probe.await_value(Bad())
        c.send(None)
        del c
        gc.collect()
        assert [name for name, _ in seen] == ["KeyError"], seen
        assert "await_value" in repr(seen[0][1])
    """,
}


@pytest.mark.parametrize("case", FINALISATION)
def test_finalisation_runs_on_a_live_object_that_hooks_may_keep(case):
    # The unraisable hook keeps the object it is shown; dropping it later must not free it twice.
    prelude = """
        import gc, sys, warnings
        from corvexa_probes import bridge as probe
        seen = []
        sys.unraisablehook = lambda u: seen.append((type(u.exc_value).__name__, u.object))
    """
    ending = """
        seen.clear()
        gc.collect()
        print("ok")
    """
    _isolated("\n".join(textwrap.dedent(part) for part in (prelude, FINALISATION[case], ending)))


# ---------------------------------------------------------------- re-entry


class _Reenter:
    """A delegate that calls back into the coroutine awaiting it."""

    def __init__(self, action):
        self.action = action
        self.target = None

    def __await__(self):
        yield None
        try:
            self.action(self.target)
        except ValueError as exc:
            return f"refused: {exc}"
        return "accepted"


@pytest.mark.parametrize(
    "action",
    [lambda c: c.send(None), lambda c: c.throw(KeyError("x")), lambda c: c.close()],
    ids=["send", "throw", "close"],
)
def test_a_delegate_cannot_reenter_the_coroutine_awaiting_it(action):
    delegate = _Reenter(action)
    coro = probe.await_value(delegate)
    delegate.target = coro
    assert coro.send(None) is None
    with pytest.raises(StopIteration) as stop:
        coro.send(None)
    assert stop.value.value == "refused: coroutine already executing"


def test_another_thread_cannot_drive_a_coroutine_while_its_delegate_runs():
    started, outcome = threading.Event(), []

    class Slow:
        def __await__(self):
            yield None
            started.set()
            time.sleep(0.2)  # releases the GIL
            return "slow"

    coro = probe.await_value(Slow())
    coro.send(None)

    def intruder():
        started.wait(5)
        for op in (lambda: coro.send(None), coro.close):
            try:
                op()
            except ValueError as exc:
                outcome.append(str(exc))

    t = threading.Thread(target=intruder)
    t.start()
    with pytest.raises(StopIteration) as stop:
        coro.send(None)
    t.join()
    assert stop.value.value == "slow"
    assert outcome == ["coroutine already executing"] * 2


async def test_an_async_generator_cannot_be_reentered_from_its_delegate():
    gen_box = []

    class Source:
        def __aiter__(self):
            return self

        async def __anext__(self):
            step = gen_box[0].__anext__()
            try:
                step.send(None)
            except RuntimeError as exc:
                return str(exc)
            raise AssertionError("re-entry accepted")

    gen = probe.relay(Source())
    gen_box.append(gen)
    assert await gen.__anext__() == "anext(): asynchronous generator is already running"
    await gen.aclose()


# ---------------------------------------------------------------- depth, private types, conversions


async def test_deep_chains_of_native_awaits_raise_recursion_error():
    assert await probe.nest(50) == 50
    with pytest.raises(RecursionError):
        await probe.nest(20_000)


def test_runtime_types_cannot_be_created_from_python():
    coro = probe.return_tuple()
    gen = probe.count(1, [])
    step = gen.__anext__()
    try:
        for obj in (coro, gen, step):
            with pytest.raises(TypeError):
                type(obj)()
    finally:
        coro.close()
        step.close()
        asyncio.run(gen.aclose())


async def test_failed_conversions_are_type_errors_not_bad_cast():
    with pytest.raises(TypeError, match="could not be converted"):
        await probe.as_text(5)
    with pytest.raises(TypeError, match="could not be converted"):
        probe.as_text_now(5)


def test_the_probes_raise_for_any_argument_instead_of_ending_the_process():
    _isolated(textwrap.dedent("""
        import asyncio, sys
        from corvexa_probes import bridge as probe
        seen = []
        sys.unraisablehook = lambda u: seen.append(type(u.exc_value).__name__)
        try:  # a log that cannot take entries: the body raises, the frame's guard reports
            asyncio.run(probe.await_guarded(asyncio.sleep(0), "str"))
        except AttributeError:
            pass
        assert seen == ["AttributeError"], seen
        assert asyncio.run(probe.native_chain(2 ** 70)) == 2 ** 72
        try:
            asyncio.run(probe.nest(-2 ** 31))
        except ValueError:
            print("ok")
    """))


# ---------------------------------------------------------------- the collector sees parameters


class _Owner:
    pass


def _collectable(make_coroutine):
    refs = []
    for _ in range(200):
        owner = _Owner()
        owner.coro = make_coroutine(owner)
        owner.coro.send(None)  # suspended, holding `owner`
        refs.append(weakref.ref(owner))
        del owner
    gc.collect()
    return sum(r() is None for r in refs)


class _Once:
    def __await__(self):
        yield None


def test_cycles_through_a_frames_parameters_are_collected():
    async def python_peer(keep, awaitable):
        await awaitable
        return keep

    assert _collectable(lambda o: python_peer(o, _Once())) == 200
    assert _collectable(lambda o: probe.hold(o, _Once())) == 200


def test_runtime_objects_take_weak_references():
    coro = probe.return_tuple()
    assert weakref.ref(coro)() is coro
    coro.close()


# ---------------------------------------------------------------- async generator protocol


async def test_values_sent_with_asend_reach_the_generator():
    gen = probe.echo("first")
    assert await gen.__anext__() == "first"
    assert await gen.asend("second") == "second"
    with pytest.raises(StopAsyncIteration):
        await gen.asend(None)


async def test_native_generators_honour_asyncgen_hooks():
    firsts, finals, log = [], [], []
    saved = sys.get_asyncgen_hooks()
    sys.set_asyncgen_hooks(firstiter=firsts.append, finalizer=finals.append)
    try:
        gen = probe.count(3, log)
        assert await gen.__anext__() == 0
        assert firsts == [gen]
        firsts.clear()
        del gen
        gc.collect()
    finally:
        sys.set_asyncgen_hooks(*saved)
    assert len(finals) == 1 and log == []  # handed to the finalizer, not closed behind its back
    await finals.pop().aclose()
    assert log == ["gen destroyed"]


def test_loop_shutdown_asyncgens_finalises_unfinished_native_generators():
    log, kept = [], []

    async def main():
        gen = probe.count(5, log)
        await gen.__anext__()
        kept.append(gen)

    asyncio.run(main())
    assert log == ["gen destroyed"]
