"""The parallel network: construction checks, errors, and runs with scripted sub-agents."""
import asyncio
import json
import logging
import math
import time

import pytest
from agents.testing import ModelStep

import corvexa.config.settings as settings
from corvexa.multiagent import AgentMetadata, MultiAgentState, parallel
from corvexa.multiagent.invoke import AgentOutputSchemaError
from corvexa.multiagent.parallel import (
    CoordinatorError,
    ParallelFanoutError,
    ParallelNetwork,
    ParallelNetworkConfigError,
)
from tests.support.scripted import say

from .conftest import agent, meta, signal_json, slow
from tests.support.memory import aburst_growths, assert_flat

LOGGER = "corvexa.multiagent.parallel"
MESSAGES = [{"role": "user", "content": "Posso cancelar meu pedido?"}]


@pytest.fixture
def built(monkeypatch):
    """Counts the network-built notices."""
    calls = []
    monkeypatch.setattr(settings, "_register_network_built", lambda: calls.append(1))
    return calls


def network(fanout_agents, coordinator=None, **options):
    """A network over the given fan-out agents (name -> agent) and a text coordinator."""
    coordinator = coordinator or agent("coord", say("Decisão: sim."))
    agents = {**fanout_agents, coordinator.name: coordinator}
    metadata = {name: meta() for name in fanout_agents}
    metadata.update(options.pop("metadata", {}))
    return ParallelNetwork(agents=agents, fanout=options.pop("fanout", list(fanout_agents)),
                           coordinator=coordinator.name, agent_metadata=metadata, **options)


def cost_lines(caplog):
    return [(r.fanout_count, r.success_count, r.failure_count) for r in caplog.records
            if r.name == LOGGER and r.getMessage() == "multiagent.parallel.cost"]


def coordinator_payload(coordinator):
    (message,) = coordinator.model.calls[0].input
    return json.loads(message["content"])


@pytest.fixture(autouse=True)
def logs(caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    return caplog


# ----- construction --------------------------------------------------------------------------

def test_defaults_and_validation(built):
    net = ParallelNetwork({"c": object()}, [], "c", {})
    assert (net.timeout_s, net.max_concurrency, net.partial_ok) == (30.0, 10, False)
    assert (net.per_agent_roundcap, net.kinfetch, net.history_window, net.last_agent_name) == (None,) * 4
    assert net._validated is True and built == [1]
    assert "_validated" not in repr(net)
    with pytest.raises(TypeError):
        ParallelNetwork({"c": object()}, [], "c", {}, _validated=True)
    assert net == ParallelNetwork({"c": net.agents["c"]}, [], "c", {})


@pytest.mark.parametrize(
    "agents, fanout, coordinator, missing",
    [
        ({"a": 1, "z": 2}, ["a"], "boss", ["boss"]),
        ({"z": 1, "a": 2, "c": 3}, ["ghost", "a"], "c", ["ghost"]),
        ({"z": 1, "a": 2}, ["boss", "a"], "boss", ["boss", "boss"]),
    ],
)
def test_unknown_agents_are_refused_first(built, agents, fanout, coordinator, missing):
    with pytest.raises(ParallelNetworkConfigError) as info:
        ParallelNetwork(agents, fanout, coordinator, {})  # no schemas either: that check never runs
    known = sorted(agents)
    assert str(info.value) == f"ParallelNetwork: agents missing from registry: {missing!r}. Known agents: {known!r}."
    assert info.value.missing_agents == missing and info.value.missing_schema == []
    assert built == []


def test_fanout_agents_need_an_output_schema(built):
    metadata = {"a": AgentMetadata(output_schema=""), "b": AgentMetadata(), "d": meta(),
                "c": AgentMetadata(output_schema="")}  # the coordinator's entry is never looked at
    with pytest.raises(ParallelNetworkConfigError) as info:
        ParallelNetwork({"a": 1, "b": 2, "d": 3, "e": 4, "c": 5}, ["a", "b", "d", "e"], "c", metadata)
    assert info.value.missing_schema == ["a", "b", "e"] and info.value.missing_agents == []
    assert str(info.value) == (
        "ParallelNetwork: fanout agents missing output_schema in agent_metadata: ['a', 'b', 'e']. Every fanout "
        "agent must declare a Pydantic schema so the coordinator can reason over typed signals.")
    assert built == []


@pytest.mark.parametrize(
    "option, value",
    [("max_concurrency", 0), ("max_concurrency", -2), ("max_concurrency", 2.5), ("max_concurrency", "3"),
     ("timeout_s", 0), ("timeout_s", -1.0), ("timeout_s", math.inf), ("timeout_s", math.nan), ("timeout_s", "5")],
)
def test_unworkable_limits_are_refused(built, option, value):
    with pytest.raises(ParallelNetworkConfigError, match=option):
        ParallelNetwork({"c": 1}, [], "c", {}, **{option: value})
    assert built == []


def test_error_classes():
    plain = [ParallelNetworkConfigError("m"), ParallelFanoutError("m"), CoordinatorError("m")]
    assert [str(e) for e in plain] == ["m"] * 3 and all(e.args == ("m",) for e in plain)
    assert (plain[0].missing_schema, plain[0].missing_agents) == ([], [])
    assert (plain[1].failures, plain[1].successes) == ({}, {})
    assert (plain[2].signals, plain[2].cause) == ({}, None)

    names, signals, cause = ["a"], {"a": object()}, ValueError("x")
    config = ParallelNetworkConfigError("m", missing_agents=names)
    coord = CoordinatorError("m", signals=signals, cause=cause)
    names.append("b")
    signals["b"] = 1
    assert config.missing_agents == ["a"] and list(coord.signals) == ["a"] and coord.cause is cause
    assert coord.signals["a"] is signals["a"]

    for call in (lambda: ParallelFanoutError("m", {}),
                 lambda: ParallelFanoutError("m", failures=[]),
                 lambda: ParallelNetworkConfigError("m", missing_schema=("a",)),
                 lambda: CoordinatorError("m", cause="boom"),
                 lambda: CoordinatorError(1),
                 lambda: CoordinatorError("m", other=1)):
        with pytest.raises(TypeError):
            call()


# ----- runs ----------------------------------------------------------------------------------

async def test_all_signals_reach_the_coordinator_in_fanout_order(built, logs):
    first = agent("first", slow(signal_json("first", "reject"), 0.05))  # finishes last
    second = agent("second", say(signal_json("second", "approve", 60)))
    coord = agent("coord", say("Pode cancelar."))
    net = network({"first": first, "second": second}, coord)
    assert await net.run(MESSAGES, run_config=object(), context_injection=["x"]) == "Pode cancelar."
    payload = coordinator_payload(coord)
    assert list(payload) == ["signals", "messages"] and payload["messages"] == MESSAGES
    assert list(payload["signals"]) == ["first", "second"]
    assert payload["signals"]["first"] == {"agent_name": "first", "verdict": "reject", "confidence": 80,
                                           "reasoning": "first pensou", "metadata": {"fonte": "first"}, "score": 0.0}
    assert json.loads(first.model.calls[0].input[0]["content"]) == {"messages": MESSAGES}
    assert cost_lines(logs) == [(2, 2, 0)]
    assert not [r for r in logs.records if r.levelno >= logging.WARNING and r.name == LOGGER]


async def test_one_failure_fails_the_run_after_every_call_ends(logs):
    agents = {
        "zeta": agent("zeta", ModelStep.raise_error(RuntimeError("zeta caiu"))),
        "Beta": agent("Beta", say("nada de JSON"), say("ainda não")),
        "alpha": agent("alpha", ModelStep.raise_error(RuntimeError("alpha caiu"))),
        "ok": agent("ok", slow(signal_json("ok"), 0.05)),
    }
    coord = agent("coord", say("nunca"))
    with pytest.raises(ParallelFanoutError) as info:
        await network(agents, coord).run(MESSAGES)
    err = info.value
    assert str(err) == "ParallelNetwork: 3 fanout agent(s) failed: ['Beta', 'alpha', 'zeta']."
    assert list(err.failures) == ["zeta", "Beta", "alpha"] and list(err.successes) == ["ok"]
    assert isinstance(err.failures["Beta"], AgentOutputSchemaError)
    assert err.__cause__ is None and not coord.model.calls
    assert cost_lines(logs) == [(4, 1, 3)]


async def test_partial_ok_drops_failed_agents(logs):
    agents = {
        "slowpoke": agent("slowpoke", slow(signal_json("slowpoke"), 5.0)),
        "good": agent("good", say(signal_json("good"))),
        "broken": agent("broken", ModelStep.raise_error(ValueError("sem dados"))),
    }
    coord = agent("coord", say("Decidido."))
    net = network(agents, coord, partial_ok=True, timeout_s=0.3)
    assert await net.run(MESSAGES) == "Decidido."
    assert list(coordinator_payload(coord)["signals"]) == ["good"]
    warnings = [r.getMessage() for r in logs.records if r.levelno == logging.WARNING and r.name == LOGGER]
    assert warnings == [
        "ParallelNetwork: dropping fanout agent 'slowpoke' (partial_ok=True): TimeoutError: ",
        "ParallelNetwork: dropping fanout agent 'broken' (partial_ok=True): ValueError: sem dados",
    ]
    assert cost_lines(logs) == [(3, 1, 2)]


async def test_partial_ok_with_every_agent_failing(logs):
    agents = {"a": agent("a", ModelStep.raise_error(RuntimeError("x"))),
              "b": agent("b", ModelStep.raise_error(RuntimeError("y")))}
    with pytest.raises(ParallelFanoutError) as info:
        await network(agents, partial_ok=True).run(MESSAGES)
    assert str(info.value) == "ParallelNetwork: ALL fanout agents failed; coordinator has no signals to merge."
    assert list(info.value.failures) == ["a", "b"] and info.value.successes == {}
    order = [("cost" if r.getMessage() == "multiagent.parallel.cost" else r.levelname) for r in logs.records
             if r.name == LOGGER]
    assert order == ["WARNING", "WARNING", "cost"]
    assert cost_lines(logs) == [(2, 0, 2)]


@pytest.mark.parametrize("partial_ok", [False, True])
async def test_empty_fanout_calls_the_coordinator_with_no_signals(logs, partial_ok):
    coord = agent("coord", say(""))
    net = ParallelNetwork({"coord": coord}, [], "coord", {}, partial_ok=partial_ok)
    assert await net.run(MESSAGES) == ""
    assert coordinator_payload(coord) == {"signals": {}, "messages": MESSAGES}
    assert cost_lines(logs) == [(0, 0, 0)]


async def test_structured_coordinator_answer_becomes_compact_json(schemas):
    coord = agent("coord", say(signal_json("coord", "escalate", 99)))
    net = network({"a": agent("a", say(signal_json("a")))}, coord, metadata={"coord": meta()})
    answer = await net.run(MESSAGES)
    assert answer == schemas.Risk.model_validate_json(signal_json("coord", "escalate", 99)).model_dump_json()
    assert ", " not in answer


async def test_coordinator_failure_keeps_the_signals(logs, schemas):
    boom = RuntimeError("coordenador caiu")
    coord = agent("coord", ModelStep.raise_error(boom))
    with pytest.raises(CoordinatorError) as info:
        await network({"a": agent("a", say(signal_json("a")))}, coord).run(MESSAGES)
    err = info.value
    assert str(err) == "ParallelNetwork coordinator 'coord' failed: RuntimeError: coordenador caiu"
    assert err.cause is boom and err.__cause__ is boom
    assert isinstance(err.signals["a"], schemas.Risk)
    assert cost_lines(logs) == [(1, 1, 0)]


async def test_cancelling_the_run_stays_cancellation(logs):
    # during the coordinator call: cancellation, not CoordinatorError (the cost line is still written)
    # The cut comes once the coordinator's call has begun, whatever the machine's load.
    coordinating = asyncio.Event()

    async def respond(call):
        coordinating.set()
        await asyncio.sleep(5)
        return say("tarde")

    coord = agent("coord", ModelStep.respond(respond))
    net = network({"a": agent("a", say(signal_json("a")))}, coord)
    task = asyncio.ensure_future(net.run(MESSAGES))
    await coordinating.wait()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert cost_lines(logs) == [(1, 1, 0)]

    # during the fan-out: every call is cancelled and no cost line is written
    logs.clear()
    sub = agent("a", slow(signal_json("a"), 5))
    net = network({"a": sub}, agent("coord", say("x")))
    task = asyncio.ensure_future(net.run(MESSAGES))
    await asyncio.sleep(0.05)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert cost_lines(logs) == []


@pytest.mark.parametrize("limit, waves", [(10, 1), (2, 3)])
async def test_fanout_runs_concurrently_under_the_limit(limit, waves):
    in_flight, peak = 0, 0

    def step(name):
        async def respond(call):
            nonlocal in_flight, peak
            in_flight += 1
            peak = max(peak, in_flight)
            await asyncio.sleep(0.1)
            in_flight -= 1
            return say(signal_json(name))
        return ModelStep.respond(respond)

    agents = {f"s{i}": agent(f"s{i}", step(f"s{i}")) for i in range(6)}
    net = network(agents, max_concurrency=limit)
    started = time.monotonic()
    await net.run(MESSAGES)
    elapsed = time.monotonic() - started
    # All six at once under a limit of 10 (one at a time would never have two in flight), at most
    # two at once under a limit of 2: ⌈N/limit⌉ waves of at least 100 ms each. Load can only make
    # the run longer, so no upper bound on the time.
    assert peak == min(limit, 6)
    assert elapsed >= waves * 0.1 - 0.01


async def test_time_out_counts_from_taking_a_slot():
    # One slot: the second call ends at least 3.6 s after the start, past a time-out counted from
    # the start (load only makes that later); each call has 1.2 s to spare within its own 3 s.
    agents = {name: agent(name, slow(signal_json(name), 1.8)) for name in ("a", "b")}
    net = network(agents, max_concurrency=1, timeout_s=3.0)
    assert await net.run(MESSAGES) == "Decisão: sim."


async def test_each_call_gets_the_run_state_payload_and_ceiling(monkeypatch, logs):
    calls = []

    async def fake_invoke(agent, *, payload, parent_state, network, roundcap):
        calls.append((agent, payload, parent_state, network, roundcap))
        if agent == "A2" and len([c for c in calls if c[0] == "A2"]) == 2:
            raise RuntimeError("segunda vez")
        return f"ans-{agent}"

    monkeypatch.setattr(parallel, "invoke_agent", fake_invoke)
    messages = list(MESSAGES)
    net = ParallelNetwork({"a": "A1", "b": "A2", "c": "C"}, ["a", "b", "b"], "c",
                          {"a": meta(), "b": meta()}, per_agent_roundcap=3, partial_ok=True)
    assert await net.run(messages) == "ans-C"
    states = {id(c[2]) for c in calls}
    assert len(states) == 1 and isinstance(calls[0][2], MultiAgentState)
    assert all(c[3] is net and c[4] == 3 for c in calls)
    assert calls[0][1]["messages"] is messages
    # "b" ran twice: one success and one failure, each kept once under the name
    assert calls[-1][1] == {"signals": {"a": "ans-A1", "b": "ans-A2"}, "messages": messages}
    assert cost_lines(logs) == [(3, 2, 1)]


async def test_messages_must_be_a_list(logs):
    net = ParallelNetwork({"c": 1}, [], "c", {})
    with pytest.raises(TypeError):
        net.run(tuple(MESSAGES))
    assert cost_lines(logs) == []


def test_log_cost_truncates_milliseconds(monkeypatch, logs):
    net = ParallelNetwork({"c": 1, "a": 2}, ["a", "a"], "c", {"a": meta()})
    monkeypatch.setattr(time, "monotonic", lambda: 10.0019)
    net._log_cost(10.0, 1, 1)
    (record,) = [r for r in logs.records if r.name == LOGGER]
    assert (record.fanout_count, record.success_count, record.failure_count, record.duration_ms) == (2, 1, 1, 1)
    assert record.levelno == logging.INFO and record.args == ()


def test_serialise_signals(schemas):
    sig = schemas.Risk.model_validate_json(signal_json("a"))
    successes = {"b": "text", "a": sig}
    out = parallel._serialise_signals(successes)
    assert list(out) == ["b", "a"] and out["a"] == sig.model_dump() and out["b"] == "text"
    assert successes["a"] is sig


async def test_an_unresolvable_schema_fails_that_agent_by_name(logs):
    net = network({"risk": agent("risk", say(signal_json("risk")))},
                  metadata={"risk": AgentMetadata(output_schema="ensemble_test_schemas.Nowhere")})
    with pytest.raises(ParallelFanoutError, match=r"\['risk'\]") as info:
        await net.run(MESSAGES)
    assert "ensemble_test_schemas.Nowhere" in str(info.value.failures["risk"])


async def test_many_runs_keep_memory_flat(monkeypatch, built):
    async def fake_invoke(agent, *, payload, parent_state, network, roundcap):
        if agent == "bad":
            raise ValueError("x")
        return agent

    monkeypatch.setattr(parallel, "invoke_agent", fake_invoke)
    metadata = {"a": meta(), "b": meta()}
    ok = ParallelNetwork({"a": "A", "b": "B", "c": "C"}, ["a", "b"], "c", metadata)
    failing = ParallelNetwork({"a": "A", "b": "bad", "c": "C"}, ["a", "b"], "c", metadata)

    async def burst():
        for _ in range(80):
            assert await ok.run(MESSAGES) == "C"
            with pytest.raises(ParallelFanoutError):
                await failing.run(MESSAGES)

    logging.getLogger(LOGGER).setLevel(logging.WARNING)  # keep log records out of the figure
    assert_flat(await aburst_growths(burst), traced=25_000)
