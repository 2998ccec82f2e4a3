"""Kestova trace hooks: per-turn hooks with background upload, and the process-wide hooks."""
import asyncio
import gc
import logging
import sys
import threading
import types

import pytest
from agents import Agent, RunHooks, Runner
from agents.testing import ScriptedModel, assistant_message

from corvexa.utils import tracing

TOKEN = "kt-secret-token-1234567890"
KESTOVA_MODULES = (
    "kestova_trace",
    "kestova_trace.integrations",
    "kestova_trace.integrations.openai_agents",
    "kestova_trace.session_manager",
)


class FakeKestova:
    """A stand-in trace client package that records what the library asks of it."""

    def __init__(self):
        self.calls = []
        self.flush_threads = []
        self.fail_ctor = None
        self.fail_setter = None
        self.flush_error = None
        self.tracked_error = None
        self.tracked_gate = None
        fake = self

        class SessionManager:
            def __init__(self, *args, **kwargs):
                fake.calls.append(("SessionManager", args, kwargs))

        class KestovaRunHooks(RunHooks):
            def __init__(self, **kwargs):
                if fake.fail_ctor is not None:
                    raise fake.fail_ctor
                fake.calls.append(("KestovaRunHooks", tuple(kwargs.items())))
                self.kwargs = kwargs

            def _setter(self, name, value):
                if fake.fail_setter == name:
                    raise RuntimeError(f"{name} refused")
                fake.calls.append((name, value))

            def set_user_id(self, value):
                self._setter("set_user_id", value)

            def set_user_input(self, value):
                self._setter("set_user_input", value)

            def set_metadata(self, value):
                self._setter("set_metadata", value)

            async def flush(self):
                fake.flush_threads.append(threading.get_ident())
                if fake.flush_error is not None:
                    raise fake.flush_error

            @staticmethod
            async def run_with_tracking(agent, user_input, hooks):
                fake.calls.append(("run_with_tracking", agent, user_input, hooks))
                if fake.tracked_gate is not None:
                    await fake.tracked_gate.wait()
                if fake.tracked_error is not None:
                    raise fake.tracked_error
                return await Runner.run(agent, user_input, hooks=hooks)

        self.KestovaRunHooks = KestovaRunHooks
        self.SessionManager = SessionManager

    def install(self, monkeypatch):
        # Only the two modules the library imports from; their parent packages do not exist.
        oa = types.ModuleType("kestova_trace.integrations.openai_agents")
        oa.KestovaRunHooks = self.KestovaRunHooks
        sm = types.ModuleType("kestova_trace.session_manager")
        sm.SessionManager = self.SessionManager
        monkeypatch.setitem(sys.modules, oa.__name__, oa)
        monkeypatch.setitem(sys.modules, sm.__name__, sm)

    def named(self, name):
        return [c for c in self.calls if c[0] == name]


@pytest.fixture(autouse=True)
def clean_state(monkeypatch, caplog):
    caplog.set_level(logging.DEBUG, "corvexa.utils.tracing")
    monkeypatch.setattr(tracing, "_KESTOVA_HOOKS", None)
    monkeypatch.setattr(tracing, "_TURN_SESSION_MANAGER", None)
    monkeypatch.setattr(tracing, "_PENDING_UPLOADS", set())
    monkeypatch.delenv("KESTOVA_TRACER_TOKEN", raising=False)
    monkeypatch.delenv("KESTOVA_TRACE_NAMESPACE", raising=False)


@pytest.fixture
def no_kestova(monkeypatch):
    for name in KESTOVA_MODULES:
        monkeypatch.setitem(sys.modules, name, None)


@pytest.fixture
def kestova(monkeypatch):
    fake = FakeKestova()
    fake.install(monkeypatch)
    return fake


@pytest.fixture
def token(monkeypatch):
    monkeypatch.setenv("KESTOVA_TRACER_TOKEN", TOKEN)
    return TOKEN


def assert_no_secret(caplog):
    for record in caplog.records:
        assert TOKEN not in record.getMessage()
    assert TOKEN not in caplog.text


def scripted_agent(*texts, name="Triage Agent"):
    return Agent(name=name, model=ScriptedModel([[assistant_message(t)] for t in texts]))


def test_module_state_at_load():
    assert tracing.logger.name == "corvexa.utils.tracing"
    assert tracing._NO_AUTO_FLUSH == 1_000_000
    assert tracing._TRACE_LABEL_KEYS == ("label", "variant")
    assert isinstance(tracing._PENDING_UPLOADS, set)
    assert (tracing.asyncio, tracing.logging, tracing.os) == (asyncio, logging, __import__("os"))


# ----------------------------------------------------------------- per-turn hooks


@pytest.mark.parametrize("value", [None, ""])
def test_turn_hooks_off_without_token(monkeypatch, no_kestova, caplog, value):
    if value is not None:
        monkeypatch.setenv("KESTOVA_TRACER_TOKEN", value)
    caplog.set_level(logging.DEBUG, "corvexa.utils.tracing")
    assert tracing.build_turn_hooks("u", "oi", {"label": "a"}) is None
    assert caplog.records == []


def test_turn_hooks_missing_package_warns_every_call(no_kestova, token, caplog):
    for _ in range(2):
        assert tracing.build_turn_hooks("u") is None
    assert [(r.levelname, r.getMessage()) for r in caplog.records] == [
        ("WARNING", "KESTOVA_TRACER_TOKEN is set but kestova-trace is not installed")
    ] * 2
    assert tracing._TURN_SESSION_MANAGER is None


@pytest.mark.parametrize("ns, expected", [(None, "corvexa"), ("", "corvexa"), (" equipe-a ", " equipe-a ")])
def test_turn_hooks_construction(monkeypatch, kestova, ns, expected):
    monkeypatch.setenv("KESTOVA_TRACER_TOKEN", f" {TOKEN} ")
    if ns is not None:
        monkeypatch.setenv("KESTOVA_TRACE_NAMESPACE", ns)
    first = tracing.build_turn_hooks()
    second = tracing.build_turn_hooks()
    assert isinstance(first, kestova.KestovaRunHooks) and first is not second
    manager = tracing._TURN_SESSION_MANAGER
    assert isinstance(manager, kestova.SessionManager)
    assert kestova.named("SessionManager") == [("SessionManager", (120,), {})]
    expected_kwargs = (
        ("tracer_token", f" {TOKEN} "),
        ("namespace", expected),
        ("batch_size", 1_000_000),
        ("session_manager", manager),
    )
    assert kestova.named("KestovaRunHooks") == [("KestovaRunHooks", expected_kwargs)] * 2
    assert first.kwargs["session_manager"] is second.kwargs["session_manager"]


@pytest.mark.parametrize(
    "user_id, user_input, metadata, expected",
    [
        (None, None, None, []),
        ("", "", {}, []),
        ("   ", "   ", None, [("set_user_input", "   ")]),
        (" 5511999 ", "Olá", None, [("set_user_id", " 5511999 "), ("set_user_input", "Olá")]),
        (
            "a@b.c",
            "oi",
            {"variant": "B", "label": "exp", "other": 1},
            [("set_user_id", "a@b.c"), ("set_user_input", "oi"), ("set_metadata", {"label": "exp", "variant": "B"})],
        ),
        (None, None, {"label": 3, "Variant": "x"}, []),
    ],
)
def test_turn_hooks_setters(kestova, token, user_id, user_input, metadata, expected):
    hooks = tracing.build_turn_hooks(user_id, user_input, metadata)
    assert hooks is not None
    assert [c for c in kestova.calls if c[0].startswith("set_")] == expected
    if metadata and any(c[0] == "set_metadata" for c in expected):
        assert list(kestova.named("set_metadata")[0][1]) == ["label", "variant"]


@pytest.mark.parametrize(
    "metadata, expected",
    [
        (None, None),
        ({}, None),
        ({"variant": "v", "label": "l"}, {"label": "l", "variant": "v"}),
        ({"variant": "v"}, {"variant": "v"}),
        ({"label": 1, "variant": "v"}, {"variant": "v"}),
        ({"label": ""}, {"label": ""}),
        ({"Label": "x", "VARIANT": "y"}, None),
        ({"label": None, "variant": ["v"], "tenant": "t"}, None),
    ],
)
def test_trace_label(metadata, expected):
    result = tracing.trace_label(metadata)
    assert result == expected
    if result:
        assert list(result) == [k for k in ("label", "variant") if k in result]
        assert result is not metadata


@pytest.mark.parametrize("fail", ["ctor", "set_user_id", "set_metadata"])
def test_turn_hooks_failure_is_logged_not_raised(kestova, token, caplog, fail):
    if fail == "ctor":
        kestova.fail_ctor = ValueError(f"token {TOKEN} rejected")
    else:
        kestova.fail_setter = fail
    assert tracing.build_turn_hooks("u", "msg", {"label": "l"}) is None
    (record,) = caplog.records
    assert record.levelname == "ERROR"
    assert record.getMessage().startswith("Failed to build Kestova Trace hooks for the turn")
    assert record.exc_info or "Traceback" in record.getMessage()
    assert_no_secret(caplog)
    assert tracing._TURN_SESSION_MANAGER is not None  # the shared manager stays


def test_turn_hooks_use_the_module_trace_label(monkeypatch, kestova, token, caplog):
    seen = []
    monkeypatch.setattr(tracing, "trace_label", lambda metadata: seen.append(metadata) or {"label": "x"})
    assert tracing.build_turn_hooks(metadata=None) is not None
    assert seen == [None] and kestova.named("set_metadata") == [("set_metadata", {"label": "x"})]

    def broken(metadata):
        raise LookupError("label store down")

    monkeypatch.setattr(tracing, "trace_label", broken)
    assert tracing.build_turn_hooks(metadata={"label": "l"}) is None
    (record,) = caplog.records
    assert (record.levelname, record.getMessage()) == ("ERROR", "Failed to build Kestova Trace hooks for the turn")
    assert record.exc_info[0] is LookupError


def test_session_manager_failure_is_retried(kestova, token, caplog):
    class Boom:
        def __init__(self, *_):
            raise RuntimeError("no sessions")

    sys.modules["kestova_trace.session_manager"].SessionManager = Boom
    assert tracing.build_turn_hooks() is None
    assert tracing._TURN_SESSION_MANAGER is None
    sys.modules["kestova_trace.session_manager"].SessionManager = kestova.SessionManager
    assert tracing.build_turn_hooks() is not None
    assert tracing._TURN_SESSION_MANAGER is not None


class StrChild(str):
    pass


class DictChild(dict):
    pass


@pytest.mark.parametrize(
    "kwargs, param",
    [
        ({"user_id": 5511}, "user_id"),
        ({"user_input": StrChild("x")}, "user_input"),
        ({"metadata": DictChild()}, "metadata"),
        ({"metadata": [("label", "x")]}, "metadata"),
    ],
)
def test_turn_hooks_argument_types(kestova, token, kwargs, param):
    with pytest.raises(TypeError, match=param):
        tracing.build_turn_hooks(**kwargs)
    assert kestova.calls == []
    with pytest.raises(TypeError, match="metadata"):
        tracing.trace_label(DictChild())


# ----------------------------------------------------------------- background upload


def test_flush_none_needs_no_loop():
    assert tracing.flush_turn_hooks_in_background(None) is None


def test_flush_outside_a_loop_raises_before_flush():
    class Hooks:
        called = False

        def flush(self):
            Hooks.called = True

    with pytest.raises(RuntimeError):
        tracing.flush_turn_hooks_in_background(Hooks())
    assert not Hooks.called
    assert tracing._PENDING_UPLOADS == set()


async def test_flush_runs_in_worker_thread_and_leaves_pending_set(kestova, token):
    hooks = tracing.build_turn_hooks("u", "oi")
    before = len(tracing._PENDING_UPLOADS)
    assert tracing.flush_turn_hooks_in_background(hooks) is None
    assert len(tracing._PENDING_UPLOADS) == before + 1
    assert kestova.flush_threads == []  # only scheduled
    (task,) = tracing._PENDING_UPLOADS
    await task
    await asyncio.sleep(0)
    assert len(tracing._PENDING_UPLOADS) == before
    assert len(kestova.flush_threads) == 1
    assert kestova.flush_threads[0] != threading.get_ident()


async def test_failing_upload_reaches_loop_handler_not_caller(kestova, token):
    loop = asyncio.get_running_loop()
    reported = []
    loop.set_exception_handler(lambda _loop, ctx: reported.append(ctx.get("exception")))
    kestova.flush_error = ConnectionError("upload failed")
    tracing.flush_turn_hooks_in_background(tracing.build_turn_hooks())
    (task,) = tracing._PENDING_UPLOADS
    await asyncio.wait([task])
    await asyncio.sleep(0)
    assert tracing._PENDING_UPLOADS == set()
    del task
    gc.collect()
    assert any(isinstance(e, ConnectionError) for e in reported)


async def test_flush_errors_while_creating_the_upload_reach_the_caller():
    class NoFlush:
        pass

    with pytest.raises(AttributeError):
        tracing.flush_turn_hooks_in_background(NoFlush())
    assert tracing._PENDING_UPLOADS == set()


# ----------------------------------------------------------------- process-wide hooks


def test_configure_without_token(no_kestova, caplog):
    caplog.set_level(logging.DEBUG, "corvexa.utils.tracing")
    assert tracing.configure_kestova_trace() is False
    assert [r.getMessage() for r in caplog.records] == ["No Kestova tracer token provided. Kestova Trace disabled."]
    assert caplog.records[0].levelname == "DEBUG"
    assert tracing.get_kestova_hooks() is None


@pytest.mark.parametrize(
    "kwargs, env, token_used, ns_used",
    [
        ({}, TOKEN, TOKEN, "corvexa"),
        ({"tracer_token": ""}, TOKEN, TOKEN, "corvexa"),
        ({"tracer_token": "explicit", "namespace": ""}, TOKEN, "explicit", "corvexa"),
        ({"tracer_token": "explicit", "namespace": "loja"}, None, "explicit", "loja"),
    ],
)
def test_configure_token_and_namespace(monkeypatch, kestova, caplog, kwargs, env, token_used, ns_used):
    if env:
        monkeypatch.setenv("KESTOVA_TRACER_TOKEN", env)
    assert tracing.configure_kestova_trace(**kwargs) is True
    (ctor,) = kestova.named("KestovaRunHooks")
    assert ctor[1] == (
        ("tracer_token", token_used),
        ("namespace", ns_used),
        ("inactivity_timeout", 120),
        ("batch_size", 1),
    )
    assert isinstance(tracing.get_kestova_hooks(), kestova.KestovaRunHooks)
    assert [(r.levelname, r.getMessage()) for r in caplog.records] == [
        ("INFO", f"Kestova Trace configured successfully (namespace: {ns_used})")
    ]
    assert_no_secret(caplog)


@pytest.mark.parametrize("timeout, batch, expected", [(30.9, True, (30, 1)), (-2.5, 7, (-2, 7))])
def test_configure_numbers_are_truncated(kestova, token, timeout, batch, expected):
    assert tracing.configure_kestova_trace(inactivity_timeout=timeout, batch_size=batch)
    kwargs = dict(kestova.named("KestovaRunHooks")[0][1])
    assert (kwargs["inactivity_timeout"], kwargs["batch_size"]) == expected
    assert type(kwargs["inactivity_timeout"]) is int and type(kwargs["batch_size"]) is int


@pytest.mark.parametrize(
    "kwargs, param",
    [
        ({"inactivity_timeout": "30"}, "inactivity_timeout"),
        ({"batch_size": None}, "batch_size"),
        ({"tracer_token": 12}, "tracer_token"),
        ({"namespace": StrChild("x")}, "namespace"),
    ],
)
def test_configure_argument_types(kestova, token, kwargs, param):
    with pytest.raises(TypeError, match=param):
        tracing.configure_kestova_trace(**kwargs)
    assert kestova.calls == []


def test_configure_replaces_and_keeps_hooks_on_failure(monkeypatch, kestova, token, caplog):
    assert tracing.configure_kestova_trace()
    first = tracing.get_kestova_hooks()
    assert tracing.configure_kestova_trace()
    second = tracing.get_kestova_hooks()
    assert second is not first

    kestova.fail_ctor = ValueError(f"bad token {TOKEN}")
    caplog.clear()
    assert tracing.configure_kestova_trace() is False
    assert tracing.get_kestova_hooks() is second
    (record,) = caplog.records
    assert record.levelname == "ERROR" and record.getMessage().startswith("Failed to configure Kestova Trace")
    assert "bad token ***" in record.getMessage()
    assert_no_secret(caplog)

    for name in KESTOVA_MODULES:
        monkeypatch.setitem(sys.modules, name, None)
    caplog.clear()
    assert tracing.configure_kestova_trace() is False
    assert tracing.get_kestova_hooks() is second
    assert [(r.levelname, r.getMessage()) for r in caplog.records] == [
        (
            "WARNING",
            "Kestova Trace not available. Install 'kestova-trace' for agent tracking: pip install kestova-trace",
        )
    ]


def test_user_and_input_setters(kestova, token, caplog):
    assert tracing.set_kestova_user("u1") is None
    assert tracing.set_kestova_input("oi") is None
    assert kestova.calls == []
    with pytest.raises(TypeError, match="user_id"):
        tracing.set_kestova_user(None)
    with pytest.raises(TypeError, match="user_input"):
        tracing.set_kestova_input(None)

    tracing.configure_kestova_trace()
    tracing.set_kestova_user(" u1 ")
    tracing.set_kestova_input("")
    assert [c for c in kestova.calls if c[0].startswith("set_")] == [("set_user_id", " u1 "), ("set_user_input", "")]

    kestova.fail_setter = "set_user_id"
    with pytest.raises(RuntimeError):
        tracing.set_kestova_user("u2")


# ----------------------------------------------------------------- tracked runs


async def test_untracked_run_uses_plain_runner(monkeypatch, no_kestova):
    seen = []

    async def fake_run(*args, **kwargs):
        seen.append((args, kwargs))
        return "result"

    monkeypatch.setattr(Runner, "run", fake_run)
    agent = scripted_agent()
    assert await tracing.run_with_kestova_tracking(agent, "oi", "u1") == "result"
    assert seen == [((agent, "oi"), {})]


async def test_untracked_run_errors_reach_caller(no_kestova):
    agent = Agent(name="A", model=ScriptedModel([RuntimeError("model down")]))
    with pytest.raises(RuntimeError, match="model down"):
        await tracing.run_with_kestova_tracking(agent, "oi")


@pytest.mark.parametrize("user_id, expect_set", [(None, False), ("", False), (" u1 ", True)])
async def test_tracked_run(kestova, token, user_id, expect_set):
    tracing.configure_kestova_trace()
    hooks = tracing.get_kestova_hooks()
    agent = scripted_agent("Olá!")
    result = await tracing.run_with_kestova_tracking(agent, "oi", user_id)
    assert result.final_output == "Olá!"
    names = [c[0] for c in kestova.calls if c[0] != "KestovaRunHooks"]
    assert names == (["set_user_id"] if expect_set else []) + ["run_with_tracking"]
    if expect_set:
        assert kestova.named("set_user_id") == [("set_user_id", " u1 ")]
    assert kestova.named("run_with_tracking") == [("run_with_tracking", agent, "oi", hooks)]


async def test_tracked_run_failure_is_not_repeated(kestova, token, caplog):
    tracing.configure_kestova_trace()
    kestova.tracked_error = RuntimeError("tool already ran")
    agent = scripted_agent("never used")
    with pytest.raises(RuntimeError, match="tool already ran"):
        await tracing.run_with_kestova_tracking(agent, "oi")
    assert len(kestova.named("run_with_tracking")) == 1
    assert agent.model.calls == ()  # no second, untraced run


@pytest.mark.parametrize("breakage", ["setter", "no_method", "package_gone"])
async def test_tracing_setup_failure_falls_back_to_plain_run(monkeypatch, kestova, token, caplog, breakage):
    tracing.configure_kestova_trace()
    if breakage == "setter":
        kestova.fail_setter = "set_user_id"
    elif breakage == "no_method":
        monkeypatch.delattr(kestova.KestovaRunHooks, "run_with_tracking")
    else:
        for name in KESTOVA_MODULES:
            monkeypatch.setitem(sys.modules, name, None)
    caplog.clear()
    result = await tracing.run_with_kestova_tracking(scripted_agent("plain"), "oi", "u1")
    assert result.final_output == "plain"
    (record,) = caplog.records
    assert (record.levelname, record.getMessage()) == ("ERROR", "Error running with Kestova tracking")
    assert record.exc_info is not None
    assert_no_secret(caplog)


async def test_fallback_log_masks_an_explicit_token(kestova, caplog):
    tracing.configure_kestova_trace(tracer_token=TOKEN)
    kestova.fail_setter = "set_user_id"
    hooks = tracing.get_kestova_hooks()
    hooks.set_user_id = lambda _uid: (_ for _ in ()).throw(PermissionError(f"token {TOKEN} expired"))
    result = await tracing.run_with_kestova_tracking(scripted_agent("plain"), "oi", "u1")
    assert result.final_output == "plain"
    (record,) = [r for r in caplog.records if r.levelname == "ERROR"]
    assert record.getMessage().startswith("Error running with Kestova tracking")
    assert "token *** expired" in record.getMessage()
    assert_no_secret(caplog)


async def test_fallback_run_errors_reach_caller(kestova, token):
    tracing.configure_kestova_trace()
    kestova.fail_setter = "set_user_id"
    agent = Agent(name="A", model=ScriptedModel([RuntimeError("second run failed")]))
    with pytest.raises(RuntimeError, match="second run failed"):
        await tracing.run_with_kestova_tracking(agent, "oi", "u1")


async def test_cancelled_tracked_run_is_not_rerun(kestova, token, caplog):
    tracing.configure_kestova_trace()
    kestova.tracked_gate = asyncio.Event()
    agent = scripted_agent("never used")
    task = asyncio.ensure_future(tracing.run_with_kestova_tracking(agent, "oi"))
    await asyncio.sleep(0.01)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert agent.model.calls == ()
    assert not [r for r in caplog.records if r.levelname == "ERROR"]


@pytest.mark.parametrize(
    "args, param",
    [((["oi"],), "user_input"), ((None,), "user_input"), (("oi", 5), "user_id"), ((StrChild("oi"),), "user_input")],
)
def test_tracked_run_argument_types(args, param):
    with pytest.raises(TypeError, match=param):
        tracing.run_with_kestova_tracking(object(), *args)
