"""The streamed-turn helpers of corvexa.streaming against line-by-line Python ports of themselves
(goal: ratio native/python <= 1.0 for each).

Run by hand against the installed package:
    python bench/bench_streaming.py [rounds]

Measured, each in the same run with the order alternating between rounds:
- await_input_guardrails on streamed-result stand-ins (no parallel guardrail; a guardrail task
  already done, passed or tripped; a task that appears after some loop cycles) and on real
  scripted runs with a parallel guardrail (only the wait is timed);
- iter_visible_text_deltas per event, on the recorded events of a real scripted run with a
  handoff, replayed, and on a longer synthetic stream;
- the per-event helpers _event_type and _delta_text.
format_sse has its own bench (bench_sse.py).
"""
import asyncio
import logging
import os
import statistics
import sys
import time
from types import SimpleNamespace as NS

os.environ.setdefault("OPENAI_AGENTS_DISABLE_TRACING", "1")
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

from agents import Agent, Runner  # noqa: E402

from corvexa import streaming  # noqa: E402
from corvexa.streaming import await_input_guardrails, iter_visible_text_deltas  # noqa: E402
from tests.support.scripted import call_tool, handoff_to, input_guardrail, say, scripted_model  # noqa: E402

# ----------------------------------------------------------------------- the Python ports

logger = logging.getLogger("bench.streaming")
GUARDRAIL_WAIT_SECONDS = 5.0
INPUT_TRIPWIRE = "InputGuardrailTripwireTriggered"
OUTPUT_TRIPWIRE = "OutputGuardrailTripwireTriggered"
TEXT_DELTA_EVENT = "response.output_text.delta"


def _may_have_guardrail_task(result, run_config):
    agent = getattr(result, "current_agent", None)
    agent_guards = None if agent is None else getattr(agent, "input_guardrails", None)
    if agent_guards is None:
        return True

    def any_parallel(guards):
        if guards is None:
            return False
        for g in guards:
            if getattr(g, "run_in_parallel", True):
                return True
        return False

    if any_parallel(agent_guards):
        return True
    if run_config is not None and any_parallel(getattr(run_config, "input_guardrails", None)):
        return True
    return False


def _guardrail_verdict(result):
    results = getattr(result, "input_guardrail_results", None)
    if results is not None and results:
        for r in results:
            output = getattr(r, "output", None)
            if getattr(output, "tripwire_triggered", False):
                return INPUT_TRIPWIRE
    stored = getattr(result, "_stored_exception", None)
    if stored is not None:
        name = type(stored).__name__
        if name == INPUT_TRIPWIRE or name == OUTPUT_TRIPWIRE:
            return name
    return None


async def py_await_input_guardrails(result, *, run_config=None):
    if _may_have_guardrail_task(result, run_config):
        deadline = None
        pause = 0.0
        quick_checks = 16
        while getattr(result, "_input_guardrails_task", None) is None:
            if getattr(result, "is_complete", False):
                break
            run_loop = getattr(result, "run_loop_task", None)
            if run_loop is not None and getattr(run_loop, "done", None) and run_loop.done():
                break
            now = asyncio.get_running_loop().time()
            if deadline is None:
                deadline = now + GUARDRAIL_WAIT_SECONDS
            if now > deadline:
                break
            if quick_checks > 0:
                quick_checks -= 1
            else:
                pause = 0.001 if pause == 0.0 else min(pause * 2, 0.02)
            await asyncio.sleep(min(pause, max(deadline - now, 0.0)))
    task = getattr(result, "_input_guardrails_task", None)
    if task is not None:
        try:
            await task
        except Exception as failure:
            logger.error("streaming: input guardrail task failed", exc_info=failure)
    return _guardrail_verdict(result)


def py_event_type(event):
    t = getattr(event, "type", None)
    if t is None:
        return ""
    if type(t) is str:
        return t
    if not t:
        return ""
    return str(t)


def py_delta_text(event):
    data = getattr(event, "data", None)
    if data is None:
        return ""
    kind = getattr(data, "type", None)
    if isinstance(kind, str) and kind != TEXT_DELTA_EVENT:
        return ""
    delta = getattr(data, "delta", None)
    if not isinstance(delta, str):
        return ""
    return delta


async def py_iter_visible_text_deltas(result, *, starting_agent):
    starting_name = None if starting_agent is None else getattr(starting_agent, "name", None)
    known_start = starting_name is not None and bool(starting_name)
    handoff_seen = False
    held = []
    async for event in result.stream_events():
        kind = py_event_type(event)
        if kind == "agent_updated_stream_event":
            if not known_start or handoff_seen:
                continue
            agent = getattr(event, "new_agent", None)
            name = None if agent is None else getattr(agent, "name", None)
            if name is not None and name and name != starting_name:
                handoff_seen = True
                held = []
            continue
        if kind != "raw_response_event":
            continue
        chunk = py_delta_text(event)
        if not chunk:
            continue
        if handoff_seen:
            yield chunk
        else:
            held.append(chunk)
    if not handoff_seen:
        for chunk in held:
            yield chunk


# ----------------------------------------------------------------------- harness


def report(name, native, python, unit, per=1):
    n, p = statistics.median(native) / per, statistics.median(python) / per
    print(f"{name:44} {n * 1e9:9.0f}ns {p * 1e9:9.0f}ns {unit:>9}  {n / p:.2f}")


async def alternate(rounds, native_round, python_round, prepare=lambda: None):
    """Runs the two sides `rounds` times each, alternating which goes first; seconds per round.
    `prepare()` makes each round's input outside the timing."""
    native, python = [], []
    for r in range(rounds):
        sides = [(native_round, native), (python_round, python)]
        if r % 2:
            sides.reverse()
        for fn, out in sides:
            data = prepare()
            start = time.perf_counter()
            own = await fn(data)  # a round may time itself (a float) instead
            out.append(own if own is not None else time.perf_counter() - start)
    return native, python


def tripped(flag):
    return NS(output=NS(tripwire_triggered=flag))


def done_future(value=None):
    f = asyncio.get_running_loop().create_future()
    f.set_result(value)
    return f


STAND_INS = {
    # a starting agent whose guardrails all run before the model: nothing to wait for
    "no parallel guardrail": lambda: NS(current_agent=NS(input_guardrails=[NS(run_in_parallel=False)]),
                                        input_guardrail_results=[], _stored_exception=None),
    # the SDK's task exists and has finished; its results passed
    "guardrail task done, passed": lambda: NS(current_agent=NS(input_guardrails=[NS(run_in_parallel=True)]),
                                              _input_guardrails_task=done_future(),
                                              input_guardrail_results=[tripped(False), tripped(False)],
                                              _stored_exception=None),
    # the same, with a trip
    "guardrail task done, tripped": lambda: NS(current_agent=NS(input_guardrails=[NS(run_in_parallel=True)]),
                                               _input_guardrails_task=done_future(),
                                               input_guardrail_results=[tripped(False), tripped(True)],
                                               _stored_exception=None),
}


async def bench_guardrail_stand_ins(rounds, batch=2000):
    for name, make in STAND_INS.items():
        probe = make()
        assert await await_input_guardrails(probe) == await py_await_input_guardrails(make()), name

        def side(fn):
            async def run(objs):
                for o in objs:
                    await fn(o)
            return run

        native, python = await alternate(rounds, side(await_input_guardrails), side(py_await_input_guardrails),
                                         lambda: [make() for _ in range(batch)])
        report(f"await_input_guardrails: {name}", native, python, "per call", batch)


def appearing_after(cycles):
    """A stand-in whose guardrail task appears after `cycles` loop cycles, as the SDK's does."""
    loop = asyncio.get_running_loop()
    obj = NS(current_agent=NS(input_guardrails=[NS(run_in_parallel=True)]), is_complete=False,
             run_loop_task=None, input_guardrail_results=[tripped(False)], _stored_exception=None)

    def tick(n):
        if n:
            loop.call_soon(tick, n - 1)
        else:
            obj._input_guardrails_task = done_future()

    loop.call_soon(tick, cycles)
    return obj


async def bench_guardrail_polling(rounds, batch=200):
    def side(fn):
        async def run(_):
            waited = 0.0
            for _ in range(batch):
                obj = appearing_after(8)
                start = time.perf_counter()
                assert await fn(obj) is None
                waited += time.perf_counter() - start
            return waited
        return run

    native, python = await alternate(rounds, side(await_input_guardrails), side(py_await_input_guardrails))
    report("await_input_guardrails: task after 8 cycles", native, python, "per call", batch)


async def bench_guardrail_real_runs(rounds, batch=20):
    def network():
        agent = Agent(name="Triage Agent", model=scripted_model(say("Oi, tudo bem?")),
                      input_guardrails=[input_guardrail(trip=False)])
        return agent

    def side(fn):
        async def run(_):
            waited = 0.0  # only the wait is timed, not the rest of the run
            for _ in range(batch):
                result = Runner.run_streamed(network(), "oi")
                start = time.perf_counter()
                assert await fn(result) is None
                waited += time.perf_counter() - start
                async for _ in result.stream_events():
                    pass
            return waited
        return run

    native, python = await alternate(rounds, side(await_input_guardrails), side(py_await_input_guardrails))
    report("await_input_guardrails: real scripted run", native, python, "per run", batch)


async def recorded_run_events():
    """The events of a real scripted run in which triage hands off to a specialist who calls a
    tool and answers in chunks."""
    specialist = Agent(name="Specialist Agent", model=scripted_model(
        call_tool("lookup_order", {"order": "48213"}),
        say("Seu pedido chega amanhã às 18h. Posso ajudar em mais algo?",
            chunks=["Seu pedido ", "chega amanhã ", "às 18h. ", "Posso ajudar ", "em mais algo?"])))
    from agents import function_tool

    @function_tool
    def lookup_order(order: str) -> str:
        """Looks an order up."""
        return f"pedido {order}: em trânsito"

    specialist.tools = [lookup_order]
    triage = Agent(name="Triage Agent", handoffs=[specialist],
                   model=scripted_model(handoff_to(specialist, text="Vou te transferir.")))
    result = Runner.run_streamed(triage, "onde está meu pedido?")
    events = [e async for e in result.stream_events()]
    return triage, events


class Replay:
    def __init__(self, events):
        self.events = events

    def stream_events(self):
        async def gen():
            for e in self.events:
                yield e
        return gen()


def synthetic_events(n):
    def raw(delta, kind=TEXT_DELTA_EVENT):
        return NS(type="raw_response_event", data=NS(type=kind, delta=delta))

    events = [NS(type="agent_updated_stream_event", new_agent=NS(name="Triage Agent"))]
    for i in range(n // 2):
        events.append(raw(f"parte {i} "))
    events.append(NS(type="agent_updated_stream_event", new_agent=NS(name="Specialist Agent")))
    for i in range(n - len(events)):
        if i % 5 == 0:
            events.append(raw('{"to":"a@b.c"}', "response.function_call_arguments.delta"))
        elif i % 7 == 0:
            events.append(NS(type="run_item_stream_event", data=None))
        else:
            events.append(raw(f"texto {i} "))
    return events


async def bench_visible_text(rounds):
    triage, recorded = await recorded_run_events()
    for name, events, agent, repeat in (
        ("recorded scripted run", recorded, triage, 200),
        ("synthetic stream", synthetic_events(1000), NS(name="Triage Agent"), 4),
    ):
        source = Replay(events)
        native_out = [c async for c in iter_visible_text_deltas(source, starting_agent=agent)]
        python_out = [c async for c in py_iter_visible_text_deltas(source, starting_agent=agent)]
        assert native_out == python_out and native_out, name

        def side(fn):
            async def run(_):
                for _ in range(repeat):
                    async for _ in fn(source, starting_agent=agent):
                        pass
            return run

        native, python = await alternate(rounds, side(iter_visible_text_deltas), side(py_iter_visible_text_deltas))
        report(f"iter_visible_text_deltas: {name}", native, python, "per event", repeat * len(events))


def bench_helpers(rounds):
    _, events = asyncio.run(recorded_run_events())
    events = events * 50
    for name, native_fn, python_fn in (("_event_type", streaming._event_type, py_event_type),
                                       ("_delta_text", streaming._delta_text, py_delta_text)):
        assert [native_fn(e) for e in events] == [python_fn(e) for e in events]
        native, python = [], []
        for r in range(rounds):
            sides = [(native_fn, native), (python_fn, python)]
            if r % 2:
                sides.reverse()
            for fn, out in sides:
                start = time.perf_counter()
                for e in events:
                    fn(e)
                out.append(time.perf_counter() - start)
        report(f"{name} (recorded events)", native, python, "per event", len(events))


async def main(rounds):
    print(f"{'function / case':44} {'native':>11} {'python':>11} {'':>9}  ratio native/python "
          f"(median of {rounds} rounds)")
    await bench_guardrail_stand_ins(rounds)
    await bench_guardrail_polling(rounds)
    await bench_guardrail_real_runs(max(rounds // 2, 5))
    await bench_visible_text(rounds)


if __name__ == "__main__":
    logging.getLogger("corvexa.streaming").setLevel(logging.CRITICAL)
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 21
    asyncio.run(main(rounds))
    bench_helpers(rounds)
