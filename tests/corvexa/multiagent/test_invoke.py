"""One-shot sub-agent invocation: payload in, text or validated signal out, one retry on bad output."""
import asyncio
import json
import logging

import pytest
from agents import MaxTurnsExceeded, ModelBehaviorError, function_tool
from agents.testing import ModelStep
from pydantic import ValidationError

from corvexa.multiagent import invoke
from corvexa.multiagent.invoke import AgentOutputSchemaError, invoke_agent
from corvexa.multiagent.state import MultiAgentState
from tests.support.memory import aburst_growths, assert_flat
from tests.support.scripted import call_tool, say

from .conftest import FakeTrace, Registry, agent, meta, signal_json, slow

LOGGER = "corvexa.multiagent.invoke"


@pytest.fixture
def state():
    return MultiAgentState()


@pytest.fixture
def untraced(monkeypatch):
    monkeypatch.setattr(invoke, "_kestova_trace", None)


@pytest.fixture
def recorded_runs(monkeypatch):
    """Replaces the runner seam: records each run and answers from a queue."""
    runs, answers = [], []

    async def fake_run(agent, messages, **kw):
        runs.append((agent, messages, kw))
        answer = answers.pop(0)
        if isinstance(answer, BaseException):
            raise answer
        return answer

    monkeypatch.setattr(invoke, "_runner_run", fake_run)
    return runs, answers


def user_input(model, call=0):
    return model.calls[call].input


async def test_free_text_answer_is_returned_and_recorded(state, untraced):
    a = agent("writer", say("Olá, tudo certo."))
    payload = {"pergunta": "ação é válida?", "n": 1}
    assert await invoke_agent(a, payload, parent_state=state, network=Registry()) == "Olá, tudo certo."
    assert state.agent_calls == {"writer": "Olá, tudo certo."}
    (message,) = user_input(a.model)
    assert message["role"] == "user"
    # json.dumps defaults: ASCII-only with escapes, ", " and ": " separators, key order kept
    assert message["content"] == '{"pergunta": "a\\u00e7\\u00e3o \\u00e9 v\\u00e1lida?", "n": 1}'
    assert a.model.calls[0].output_schema is None


@pytest.mark.parametrize(
    "agent_obj, answer, expected",
    [
        (object(), "text", "text"),          # no name: stored under ""
        (type("A", (), {"name": None})(), 7, "7"),
        (type("A", (), {"name": ""})(), None, "None"),
    ],
)
async def test_nameless_agents_skip_metadata(state, untraced, recorded_runs, agent_obj, answer, expected):
    runs, answers = recorded_runs
    answers.append(answer)  # a result without final_output is itself the output
    network = object()  # has no agent_metadata: it must not be read
    assert await invoke_agent(agent_obj, {}, parent_state=state, network=network) == expected
    assert state.agent_calls == {"": expected}
    assert runs[0][2] == {}


@pytest.mark.parametrize("metadata", [None, "empty", "none"])
async def test_missing_or_empty_schema_means_free_text(state, untraced, metadata):
    from corvexa.multiagent import AgentMetadata

    entries = {"empty": AgentMetadata(output_schema=""), "none": AgentMetadata(output_schema=None)}
    network = Registry(**({"w": entries[metadata]} if metadata else {}))
    a = agent("w", say(signal_json("w")))
    result = await invoke_agent(a, {}, parent_state=state, network=network)
    assert isinstance(result, str) and a.model.calls[0].output_schema is None


async def test_schema_agent_runs_as_non_strict_clone(state, untraced, schemas):
    a = agent("risk", say(signal_json("risk", "reject", 90, score=0.7)))
    result = await invoke_agent(a, {"x": 1}, parent_state=state, network=Registry(risk=meta()))
    assert type(result) is schemas.Risk and result.verdict == "reject" and result.score == 0.7
    assert state.agent_calls["risk"] is result
    # The open `metadata` mapping needs a non-strict schema; the given agent is left as it was.
    sent = a.model.calls[0].output_schema
    assert sent is not None and sent.is_strict_json_schema() is False
    assert a.output_type is None


async def test_the_bound_clone_lasts_while_the_agent_is_unchanged(state, untraced):
    from agents import Agent

    from tests.support.scripted import scripted_model

    made = []

    class Counting(Agent):
        def clone(self, **kwargs):
            made.append(kwargs)
            return super().clone(**kwargs)

    @function_tool
    def lookup(q: str) -> str:
        """Looks something up."""
        return q

    model = scripted_model(*(say(signal_json("risk")) for _ in range(4)))
    a = Counting(name="risk", instructions="Antes.", model=model)
    network = Registry(risk=meta())
    for _ in range(2):
        await invoke_agent(a, {}, parent_state=state, network=network)
    assert len(made) == 1
    a.tools.append(lookup)  # changes inside the agent's own list and settings reach the kept clone
    a.model_settings.temperature = 0.25
    await invoke_agent(a, {}, parent_state=state, network=network)
    assert len(made) == 1
    assert model.calls[2].tools == [lookup] and model.calls[2].model_settings.temperature == 0.25
    a.instructions = "Depois."  # a field given a new value: a new clone runs
    await invoke_agent(a, {}, parent_state=state, network=network)
    assert len(made) == 2 and model.calls[3].system_instructions == "Depois."
    assert [c.system_instructions for c in model.calls[:3]] == ["Antes."] * 3


async def test_bad_output_then_good_retries_once(state, untraced, caplog):
    a = agent("risk", say("isto não é JSON"), say(signal_json("risk")))
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        result = await invoke_agent(a, {}, parent_state=state, network=Registry(risk=meta()))
    assert result.agent_name == "risk" and len(a.model.calls) == 2
    assert [r.getMessage() for r in caplog.records] == [
        "invoke_agent(risk): output_schema validation failed on attempt 1/2"]
    assert user_input(a.model, 0) == user_input(a.model, 1)


async def test_bad_output_twice_raises_schema_error(state, untraced, caplog):
    state.agent_calls["risk"] = "earlier"
    a = agent("risk", say("{}"), say(signal_json("risk", confidence=300)))
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        with pytest.raises(AgentOutputSchemaError) as info:
            await invoke_agent(a, {}, parent_state=state, network=Registry(risk=meta()))
    err = info.value
    path = "ensemble_test_schemas.Risk"
    assert err.agent_name == "risk" and err.schema_path == path
    assert isinstance(err.last_error, ModelBehaviorError)  # the SDK's verdict on a schema-bound run
    assert err.__cause__ is err.last_error
    # why the second answer failed: pydantic's error, kept as the cause of the SDK's verdict
    reason = err.last_error.__cause__
    assert isinstance(reason, ValidationError)
    assert [e["loc"] for e in reason.errors()] == [("confidence",)]
    assert str(err) == (f"invoke_agent('risk'): output failed validation against '{path}' on both attempts. "
                        f"Last error: {err.last_error}")
    assert [r.getMessage()[-3:] for r in caplog.records] == ["1/2", "2/2"]
    assert state.agent_calls == {"risk": "earlier"}


async def test_validation_without_clone(state, untraced, recorded_runs, schemas):
    """An agent without a callable clone runs as given; its text is parsed by the schema."""
    runs, answers = recorded_runs
    answers += ["not json", type("R", (), {"final_output": signal_json("plain")})()]
    plain = type("Plain", (), {"name": "plain", "clone": None})()
    result = await invoke_agent(plain, {}, parent_state=state, network=Registry(plain=meta()))
    assert isinstance(result, schemas.Risk) and [r[0] for r in runs] == [plain, plain]

    ready = schemas.Risk.model_validate_json(signal_json("plain"))
    answers.append(type("R", (), {"final_output": ready})())
    assert await invoke_agent(plain, {}, parent_state=state, network=Registry(plain=meta())) is ready

    answers += ["[]", "{}"]
    with pytest.raises(AgentOutputSchemaError) as info:
        await invoke_agent(plain, {}, parent_state=state, network=Registry(plain=meta()))
    assert isinstance(info.value.last_error, ValidationError)


async def test_run_errors_propagate_without_retry(state, untraced, caplog):
    a = agent("risk", ModelStep.raise_error(RuntimeError("modelo caiu")), say(signal_json("risk")))
    with caplog.at_level(logging.WARNING, logger=LOGGER), pytest.raises(RuntimeError, match="modelo caiu"):
        await invoke_agent(a, {}, parent_state=state, network=Registry(risk=meta()))
    assert len(a.model.calls) == 1 and state.agent_calls == {} and not caplog.records


async def test_unresolvable_schema_path_fails_before_any_run(state, untraced):
    from corvexa.multiagent import AgentMetadata

    a = agent("risk", say("x"))
    with pytest.raises(ImportError, match="ensemble_test_schemas.Nope"):
        await invoke_agent(a, {}, parent_state=state, network=Registry(risk=AgentMetadata(output_schema="ensemble_test_schemas.Nope")))
    assert not a.model.calls


async def test_roundcap_reaches_the_sdk_as_max_turns(state, untraced, recorded_runs):
    runs, answers = recorded_runs
    answers += ["a", "b", "c"]
    await invoke_agent(object(), {}, parent_state=state, network=None)
    await invoke_agent(object(), {}, parent_state=state, network=None, roundcap=5)
    await invoke_agent(object(), {}, parent_state=state, network=None, roundcap=2.9)
    assert [r[2] for r in runs] == [{}, {"roundcap": 5}, {"roundcap": 2}]


async def test_real_runner_gets_the_turn_ceiling(state, untraced):
    @function_tool
    def consultar() -> str:
        """Consulta."""
        return "ok"

    a = agent("looper", call_tool("consultar", {}), say("fim"))
    a.tools = [consultar]
    with pytest.raises(MaxTurnsExceeded):
        await invoke_agent(a, {}, parent_state=state, network=Registry(), roundcap=1)


@pytest.mark.parametrize(
    "kwargs, error",
    [
        ({"payload": type("D", (dict,), {})(), "parent_state": 1, "network": 1}, TypeError),
        ({"payload": [], "parent_state": 1, "network": 1}, TypeError),
        ({"payload": {}, "network": 1}, TypeError),
        ({"payload": {}, "parent_state": 1}, TypeError),
        ({"payload": {}, "parent_state": 1, "network": 1, "roundcap": "3"}, TypeError),
        ({"payload": {}, "parent_state": 1, "network": 1, "roundcap": float("nan")}, ValueError),
    ],
)
def test_call_refusals_before_any_coroutine(kwargs, error):
    with pytest.raises(error):
        invoke_agent(object(), **kwargs)


async def test_unserialisable_payload_raises_before_any_run(state, untraced):
    a = agent("w", say("x"))
    with pytest.raises(TypeError):
        await invoke_agent(a, {"when": object()}, parent_state=state, network=Registry())
    assert not a.model.calls and state.agent_calls == {}


def test_schema_error_constructor():
    err = AgentOutputSchemaError("m")
    assert (str(err), err.args, err.agent_name, err.schema_path, err.last_error) == ("m", ("m",), "", "", None)
    for bad in ({"agent_name": 1}, {"schema_path": None}, {"last_error": "x"}):
        with pytest.raises(TypeError):
            AgentOutputSchemaError("m", **bad)
    with pytest.raises(TypeError):
        AgentOutputSchemaError(b"m")
    assert issubclass(AgentOutputSchemaError, Exception) and AgentOutputSchemaError.__bases__ == (Exception,)


def test_coerce_to_schema(schemas):
    ready = schemas.Risk.model_validate_json(signal_json("r"))
    assert invoke._coerce_to_schema(ready, schemas.Risk) is ready
    assert invoke._coerce_to_schema(json.loads(signal_json("r")), schemas.Risk) == ready
    with pytest.raises(ValidationError):
        invoke._coerce_to_schema("{", schemas.Risk)


# ----- tracing -------------------------------------------------------------------------------

async def test_traced_run_inside_a_span(state, monkeypatch):
    trace = FakeTrace()
    monkeypatch.setattr(invoke, "_kestova_trace", trace)
    state.parent_call_id = "call-1"
    a = agent("w", say("ok"))
    assert await invoke_agent(a, {}, parent_state=state, network=Registry()) == "ok"
    assert trace.events == [("enter", "invoke_agent:w", "call-1"), ("exit", "invoke_agent:w", None)]


@pytest.mark.parametrize(
    "trace, logged",
    [
        (type("NoSpan", (), {"start_span": None})(), None),
        (FakeTrace(no_aenter=True), None),
        (FakeTrace(fail_start=RuntimeError("sem tracer")), "sem tracer"),
        (FakeTrace(fail_enter=RuntimeError("sem sessão")), "sem sessão"),
    ],
)
async def test_trace_set_up_failures_fall_back_to_one_untraced_run(state, monkeypatch, caplog, trace, logged):
    monkeypatch.setattr(invoke, "_kestova_trace", trace)
    a = agent("w", say("ok"))
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        assert await invoke_agent(a, {}, parent_state=state, network=Registry()) == "ok"
    assert len(a.model.calls) == 1
    expected = [f"kestova_trace integration skipped: {logged}"] if logged else []
    assert [r.getMessage() for r in caplog.records] == expected


@pytest.mark.parametrize("suppress", [False, True])
async def test_a_run_failing_inside_its_span_is_not_run_again(state, monkeypatch, suppress):
    trace = FakeTrace(suppress=suppress)
    monkeypatch.setattr(invoke, "_kestova_trace", trace)
    a = agent("w", ModelStep.raise_error(RuntimeError("falhou")), say("segunda execução"))
    with pytest.raises(RuntimeError, match="falhou"):
        await invoke_agent(a, {}, parent_state=state, network=Registry())
    assert len(a.model.calls) == 1 and trace.events[-1] == ("exit", "invoke_agent:w", RuntimeError)
    assert state.agent_calls == {}


async def test_a_failing_span_exit_keeps_the_answer(state, monkeypatch):
    monkeypatch.setattr(invoke, "_kestova_trace", FakeTrace(fail_exit=RuntimeError("upload")))
    a = agent("w", say("ok"))
    assert await invoke_agent(a, {}, parent_state=state, network=Registry()) == "ok"
    assert len(a.model.calls) == 1


async def test_cancellation_passes_through_the_span(state, monkeypatch):
    trace = FakeTrace()
    monkeypatch.setattr(invoke, "_kestova_trace", trace)
    a = agent("w", slow("tarde", 5))
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(invoke_agent(a, {}, parent_state=state, network=Registry()), 0.3)
    assert trace.events[-1] == ("exit", "invoke_agent:w", asyncio.CancelledError)
    assert state.agent_calls == {}


async def test_a_replaced_schema_class_is_picked_up(state, untraced, schemas):
    from corvexa.multiagent import signal_subclass

    first = agent("risk", say(signal_json("risk")))
    assert isinstance(await invoke_agent(first, {}, parent_state=state, network=Registry(risk=meta())), schemas.Risk)
    schemas.Risk = signal_subclass("Risk", {"must": str})
    again = agent("risk", say(signal_json("risk")), say(signal_json("risk", must="sim")))
    result = await invoke_agent(again, {}, parent_state=state, network=Registry(risk=meta()))
    assert type(result) is schemas.Risk and result.must == "sim" and len(again.model.calls) == 2


async def test_many_invocations_keep_memory_flat(monkeypatch, untraced, schemas):
    ready = schemas.Risk.model_validate_json(signal_json("risk"))
    # One result class for every run: a class made per call enters object's registry of subclasses,
    # whose table grows now and then, which is no leak of the library's.
    Result = type("R", (), {"final_output": ready})

    async def instant(agent, messages, **kw):
        return Result() if kw.get("roundcap") else "texto"

    monkeypatch.setattr(invoke, "_runner_run", instant)
    plain = type("Plain", (), {"name": "risk", "clone": None})()
    network = Registry(risk=meta())

    async def burst():
        state = MultiAgentState()
        for i in range(600):
            await invoke_agent(plain, {"i": i}, parent_state=state, network=network, roundcap=3)
            await invoke_agent(object(), {"i": i}, parent_state=state, network=network)

    assert_flat(await aburst_growths(burst), traced=30_000)
