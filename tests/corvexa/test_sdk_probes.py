"""Every read of the Agents SDK's private surface (src/support/cx/sdk.hpp), checked against the
installed SDK with real runs: when a release moves one of them, a test here fails."""

import asyncio

import pytest
from agents import Agent, Runner, function_tool
from agents.exceptions import InputGuardrailTripwireTriggered, MaxTurnsExceeded

from corvexa_probes import sdk
from tests.support.scripted import call_tool, input_guardrail, say, scripted_model

# ------------------------------------------------------------------------------ streamed run results


async def within_cycles(predicate, cycles=200):
    for _ in range(cycles):
        if predicate():
            return True
        await asyncio.sleep(0)
    return predicate()


async def drain(result):
    async for _ in result.stream_events():
        pass


@function_tool
def lookup(day: str) -> str:
    """Looks a day up."""
    return f"livre na {day}"


async def test_input_guardrails_task_is_the_parallel_guardrails_task():
    agent = Agent(name="Triage Agent", model=scripted_model(say("Oi.")),
                  input_guardrails=[input_guardrail(trip=True, delay=0.01)])
    result = Runner.run_streamed(agent, "oi")
    assert sdk.streamed_input_guardrails_task(result) is None  # made by the run loop, a few cycles later
    assert await within_cycles(lambda: sdk.streamed_input_guardrails_task(result) is not None)
    task = sdk.streamed_input_guardrails_task(result)
    assert isinstance(task, asyncio.Task) and not task.done()
    await asyncio.wait([task])
    assert [r.output.tripwire_triggered for r in result.input_guardrail_results] == [True]
    with pytest.raises(InputGuardrailTripwireTriggered):
        await drain(result)


@pytest.mark.parametrize("guardrails", [[], [input_guardrail(trip=False, parallel=False)]])
async def test_input_guardrails_task_absent_without_a_parallel_guardrail(guardrails):
    agent = Agent(name="Triage Agent", model=scripted_model(say("Oi.")), input_guardrails=guardrails)
    result = Runner.run_streamed(agent, "oi")
    await drain(result)
    assert result.final_output == "Oi."
    assert sdk.streamed_input_guardrails_task(result) is None


async def test_stored_exception_is_what_the_stream_raises():
    tripped = Agent(name="Triage Agent", model=scripted_model(say("Oi.")),
                    input_guardrails=[input_guardrail(trip=True, parallel=False)])
    looping = Agent(name="Triage Agent", tools=[lookup], model=scripted_model(
        call_tool("lookup", {"day": "segunda"}), call_tool("lookup", {"day": "terça"}), say("Segunda.")))
    for agent, max_turns, error in ((tripped, 10, InputGuardrailTripwireTriggered), (looping, 1, MaxTurnsExceeded)):
        result = Runner.run_streamed(agent, "oi", max_turns=max_turns)
        with pytest.raises(error) as raised:
            await drain(result)
        assert sdk.streamed_stored_exception(result) is raised.value

    result = Runner.run_streamed(Agent(name="Triage Agent", model=scripted_model(say("Oi."))), "oi")
    assert sdk.streamed_stored_exception(result) is None
    await drain(result)
    assert sdk.streamed_stored_exception(result) is None


async def test_run_loop_task_drives_the_run_and_is_done_at_its_end():
    agent = Agent(name="Triage Agent", tools=[lookup], model=scripted_model(
        call_tool("lookup", {"day": "segunda"}), say("Segunda.")))
    result = Runner.run_streamed(agent, "oi")
    task = sdk.streamed_run_loop_task(result)
    assert isinstance(task, asyncio.Task) and not task.done()
    await drain(result)
    assert result.final_output == "Segunda."
    assert await within_cycles(lambda: sdk.streamed_run_loop_task(result).done())


@pytest.mark.parametrize("probe", ["streamed_input_guardrails_task", "streamed_stored_exception",
                                   "streamed_run_loop_task"])
def test_streamed_probes_read_stand_ins_and_absence(probe):
    read = getattr(sdk, probe)
    name = {"streamed_input_guardrails_task": "_input_guardrails_task",
            "streamed_stored_exception": "_stored_exception", "streamed_run_loop_task": "run_loop_task"}[probe]
    marker = object()
    assert read(type("R", (), {name: marker})()) is marker
    assert read(type("R", (), {name: None})()) is None
    assert read(object()) is None and read(None) is None

    class Broken:
        def __getattr__(self, attr):
            raise RuntimeError(attr)

    with pytest.raises(RuntimeError, match=name):
        read(Broken())
