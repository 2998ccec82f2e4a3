"""Turns cut by their host (anyio cancel scopes, `wait_for`, a task cancelled with a message) end
only the turn: the cancellation that cut it comes back out as it went in, message and all, and
nothing of the turn's run goes on behind it."""

from __future__ import annotations

import asyncio
import random
import sys

import anyio
import pytest
from agents import GuardrailFunctionOutput, function_tool, input_guardrail

from corvexa.network import AgentNetwork
from tests.corvexa.test_network_runtime import agent
from tests.support.scripted import call_tool, say


def slow_guardrail(started=None, ended=None):
    """A parallel input guardrail that takes a few milliseconds; the SDK's run loop waits for it
    too when the first model step calls a tool."""

    @input_guardrail(run_in_parallel=True)
    async def slow(ctx, agent, text):
        if started is not None:
            started.set()
        try:
            await asyncio.sleep(0.004)
        finally:
            if ended is not None:
                ended.append(True)
        return GuardrailFunctionOutput(output_info=None, tripwire_triggered=False)

    return slow


@function_tool
def lookup() -> str:
    """Looks the order up."""
    return "pedido 42"


def guarded_network(**guardrail):
    text = "Seu pedido está a caminho."
    triage = agent("Triage Agent", call_tool("lookup", {}), say(text, chunks=[word + " " for word in text.split(" ")[:-1]] + ["caminho."]),
                   input_guardrails=[slow_guardrail(**guardrail)], tools=[lookup])
    return AgentNetwork(triage=triage)


def not_cancelled(task):
    return task.cancelling() == 0 if sys.version_info >= (3, 11) else True


async def stream(net):
    return [frame async for frame in net.run_streamed([{"role": "user", "content": "cadê meu pedido?"}])]


@pytest.mark.parametrize("scope", ["move_on_after", "fail_after"])
async def test_cancel_scopes_claim_every_cut_of_a_streamed_turn(scope):
    rng = random.Random(7)
    for _ in range(60):
        net = guarded_network()
        delay = 0.001 + rng.random() * 0.007
        try:
            with getattr(anyio, scope)(delay):
                await stream(net)
        except TimeoutError:
            pass  # fail_after's own report of its cut
    # This task was never cancelled: the scopes took back each cancellation they sent.
    assert not_cancelled(asyncio.current_task())


async def test_a_cancellation_leaves_the_turn_with_its_own_message():
    started = asyncio.Event()
    ended = []
    net = guarded_network(started=started, ended=ended)
    turn = asyncio.create_task(stream(net))
    await started.wait()  # the turn waits for the guardrail's verdict
    turn.cancel("the client went away")
    with pytest.raises(asyncio.CancelledError) as info:
        await turn
    # Before 3.11 the awaiter gets a new CancelledError, the task's own (with the message) as its context.
    error = info.value if sys.version_info >= (3, 11) else info.value.__context__
    assert error.args == ("the client went away",)
    def still_running():
        return [t for t in asyncio.all_tasks() if t is not asyncio.current_task() and not t.done()]

    for _ in range(50):  # the run is cancelled with the turn: nothing of it runs on
        if ended and not still_running():
            break
        await asyncio.sleep(0.01)
    assert ended == [True] and still_running() == []


async def test_a_time_out_of_a_whole_turn_ends_only_the_turn():
    for delay in (0.001, 0.003, 0.006):
        net = guarded_network()
        with anyio.move_on_after(delay) as scope:
            await net.run([{"role": "user", "content": "oi"}])
        assert scope.cancelled_caught
    assert not_cancelled(asyncio.current_task())
