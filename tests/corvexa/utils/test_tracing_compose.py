"""Composite run hooks: several observers on one agent run."""
import sys

import pytest
from agents import Agent, Runner, function_tool, handoff
from agents.lifecycle import RunHooksBase
from agents.testing import ScriptedModel, assistant_message, function_call

from corvexa.utils.tracing import compose_run_hooks
from tests.support.memory import aburst_growths, assert_flat

CALLBACKS = ("on_llm_start", "on_llm_end", "on_agent_start", "on_agent_end", "on_handoff", "on_tool_start", "on_tool_end")


class Recorder:
    """Records every event with its arguments into a shared journal."""

    def __init__(self, name, journal, fail_on=None):
        self.name, self.journal, self.fail_on = name, journal, fail_on

    def __getattr__(self, callback):
        if callback not in CALLBACKS:
            raise AttributeError(callback)

        async def record(*args, **kwargs):
            self.journal.append((self.name, callback, args, kwargs))
            if callback == self.fail_on:
                raise RuntimeError(f"{self.name} failed in {callback}")

        return record


class Falsy(Recorder):
    def __bool__(self):
        return False


def test_none_and_single_hooks_are_not_wrapped(monkeypatch):
    monkeypatch.setitem(sys.modules, "agents", None)  # these paths never need the SDK
    h = Recorder("h", [])
    assert compose_run_hooks() is None
    assert compose_run_hooks(None, None) is None
    assert compose_run_hooks(None, h) is h
    assert compose_run_hooks(h) is h
    with pytest.raises(ImportError):
        compose_run_hooks(h, h)


def test_keywords_are_refused():
    with pytest.raises(TypeError):
        compose_run_hooks(hooks=Recorder("h", []))


def test_composite_is_run_hooks_with_active_in_order():
    a, b = Recorder("a", []), Falsy("b", [])
    composite = compose_run_hooks(a, None, b)
    assert isinstance(composite, RunHooksBase)
    # Every callback the SDK's hooks base offers is forwarded, and nothing else is invented.
    assert {n for n in vars(RunHooksBase) if n.startswith("on_")} == set(CALLBACKS)
    assert all(n in vars(type(composite)) for n in CALLBACKS)
    assert composite.active == [a, b]
    assert type(composite).__name__ == "_CompositeRunHooks"
    assert type(composite).__module__ == "corvexa.utils.tracing"


@pytest.mark.parametrize("callback", CALLBACKS)
async def test_every_callback_fans_out_in_order_with_exact_arguments(callback):
    journal = []
    a, b = Recorder("a", journal), Falsy("b", journal)
    args = (object(), object(), "x")
    assert await getattr(compose_run_hooks(a, None, b), callback)(*args) is None
    assert journal == [("a", callback, args, {}), ("b", callback, args, {})]

    journal.clear()
    await getattr(compose_run_hooks(a, a), callback)(*args, extra=1)
    assert journal == [("a", callback, args, {"extra": 1})] * 2


async def test_failing_hook_stops_that_event_only():
    journal = []
    composite = compose_run_hooks(Recorder("a", journal, fail_on="on_tool_start"), Recorder("b", journal))
    with pytest.raises(RuntimeError, match="a failed in on_tool_start"):
        await composite.on_tool_start(1, 2, 3)
    assert [e[0] for e in journal] == ["a"]
    journal.clear()
    await composite.on_tool_end(1, 2, 3, "out")
    assert [e[0] for e in journal] == ["a", "b"]


async def test_missing_callback_fails_after_earlier_hooks():
    journal = []

    class NoHandoff(Recorder):
        def __getattr__(self, callback):
            if callback == "on_handoff":
                raise AttributeError(callback)
            return super().__getattr__(callback)

    composite = compose_run_hooks(Recorder("a", journal), NoHandoff("b", journal))
    with pytest.raises(AttributeError):
        await composite.on_handoff(context=1, from_agent=2, to_agent=3)
    assert [e[:2] for e in journal] == [("a", "on_handoff")]
    for callback in CALLBACKS:
        if callback != "on_handoff":
            journal.clear()
            await getattr(composite, callback)(1, 2)
            assert [e[0] for e in journal] == ["a", "b"]


async def test_plain_callback_is_called_then_refused():
    calls = []

    class Plain:
        def on_agent_end(self, *args):
            calls.append(args)

    with pytest.raises(TypeError):
        await compose_run_hooks(Plain(), Recorder("b", [])).on_agent_end(1, 2)
    assert calls == [(1, 2)]


async def test_fan_out_name_must_be_text():
    composite = compose_run_hooks(Recorder("a", []), Recorder("b", []))
    with pytest.raises(TypeError, match="name"):
        composite._fan_out(5, 1)
    await composite._fan_out("on_llm_end", 1)


def build_network():
    @function_tool
    def consultar_agenda(dia: str) -> str:
        """Consulta a agenda do dia."""
        return f"livre em {dia}"

    specialist = Agent(
        name="Scheduling Agent",
        tools=[consultar_agenda],
        model=ScriptedModel(
            [
                [function_call("consultar_agenda", {"dia": "segunda"}, call_id="call-tool")],
                [assistant_message("Segunda está livre.")],
            ]
        ),
    )
    to_specialist = handoff(specialist)
    triage = Agent(
        name="Triage Agent",
        handoffs=[to_specialist],
        model=ScriptedModel([[function_call(to_specialist.tool_name, {}, call_id="call-handoff")]]),
    )
    return triage, specialist


async def test_real_run_reaches_every_hook_including_keyword_handoff():
    journal = []
    triage, specialist = build_network()
    hooks = compose_run_hooks(Recorder("a", journal), None, Recorder("b", journal))
    result = await Runner.run(triage, "Quero agendar", hooks=hooks, max_turns=5)
    assert result.final_output == "Segunda está livre."

    seen = [(who, cb) for who, cb, _, _ in journal]
    assert seen[0::2] == [(("a", cb)) for _, cb in seen[0::2]]
    assert seen[1::2] == [("b", cb) for _, cb in seen[0::2]]  # b right after a, every event
    events = [cb for _, cb in seen[0::2]]
    for callback in CALLBACKS:
        assert callback in events
    handoffs = [e for e in journal if e[1] == "on_handoff"]
    assert [h[0] for h in handoffs] == ["a", "b"]
    assert handoffs[0][3]["from_agent"] is triage and handoffs[0][3]["to_agent"] is specialist
    assert handoffs[0][2:] == handoffs[1][2:]


async def test_many_events_keep_memory_flat():
    class Quiet:
        async def on_llm_end(self, *args):
            return None

    composite = compose_run_hooks(Quiet(), Quiet(), Quiet())

    async def burst():
        for i in range(4000):
            await composite.on_llm_end(i, "x")
            composite.on_llm_end(i).close()  # dropped unawaited by close()

    assert_flat(await aburst_growths(burst), traced=50_000)


async def test_event_methods_called_oddly_raise_python_errors():
    journal = []
    composite = compose_run_hooks(Recorder("a", journal), Recorder("b", journal))
    cls = type(composite)
    assert [getattr(cls, cb).__name__ for cb in CALLBACKS] == list(CALLBACKS)
    with pytest.raises(TypeError, match="receiver"):
        cls.on_llm_start()
    with pytest.raises(AttributeError):
        await cls.on_llm_start(object(), 1)  # a receiver without `active`
    with pytest.raises(TypeError, match="name"):
        composite._fan_out(name="on_llm_end")
    with pytest.raises(AttributeError):
        await composite._fan_out("on_\ud800", 1)  # not a callback of the hooks: their own error
    await composite._fan_out("on_llm_end", 1, extra=2)
    assert journal == [("a", "on_llm_end", (1,), {"extra": 2}), ("b", "on_llm_end", (1,), {"extra": 2})]
