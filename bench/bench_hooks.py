"""Per-turn cost of composite run hooks on a scripted 3-turn agent run.

Run by hand against the installed package:
    python bench/bench_hooks.py [runs]
Prints the mean time per run and per turn without hooks and with `compose_run_hooks`
over three hooks, and their ratio.
"""
import asyncio
import os
import statistics
import sys
import time

os.environ.setdefault("OPENAI_AGENTS_DISABLE_TRACING", "1")

from agents import Agent, RunHooks, Runner, function_tool  # noqa: E402
from agents.testing import ScriptedModel, assistant_message, function_call  # noqa: E402

from corvexa.utils.tracing import compose_run_hooks  # noqa: E402

TURNS = 3


class Counting(RunHooks):
    def __init__(self):
        self.events = 0

    async def on_llm_start(self, *args):
        self.events += 1

    async def on_llm_end(self, *args):
        self.events += 1

    async def on_agent_start(self, *args):
        self.events += 1

    async def on_agent_end(self, *args):
        self.events += 1

    async def on_handoff(self, *args, **kwargs):
        self.events += 1

    async def on_tool_start(self, *args):
        self.events += 1

    async def on_tool_end(self, *args):
        self.events += 1


@function_tool
def lookup(day: str) -> str:
    """Looks a day up."""
    return f"free on {day}"


def scripted_agent():
    steps = [
        [function_call("lookup", {"day": "monday"}, call_id="c1")],
        [function_call("lookup", {"day": "tuesday"}, call_id="c2")],
        [assistant_message("Monday or Tuesday.")],
    ]
    return Agent(name="Scheduling Agent", tools=[lookup], model=ScriptedModel(steps))


async def one_run(hooks):
    start = time.perf_counter()
    result = await Runner.run(scripted_agent(), "when?", hooks=hooks, max_turns=TURNS + 1)
    elapsed = time.perf_counter() - start
    assert result.final_output == "Monday or Tuesday."
    return elapsed


async def main(runs):
    hooks = [Counting(), Counting(), Counting()]
    variants = {"none": lambda: None, "composed": lambda: compose_run_hooks(*hooks)}
    for _ in range(20):  # warm-up
        for make in variants.values():
            await one_run(make())
    samples = {name: [] for name in variants}
    for _ in range(runs):  # interleaved, so drift hits both alike
        for name, make in variants.items():
            samples[name].append(await one_run(make()))
    assert hooks[0].events == hooks[1].events == hooks[2].events > 0

    base, comp = samples["none"], samples["composed"]
    print(f"runs: {runs} each, turns per run: {TURNS}, events per hook: {hooks[0].events}")
    for label, xs in (("no hooks", base), ("3 composed hooks", comp)):
        mean = statistics.mean(xs)
        print(f"{label:>17}: mean {mean * 1e3:.3f} ms/run = {mean / TURNS * 1e6:.1f} us/turn, "
              f"median {statistics.median(xs) * 1e3:.3f} ms/run")
    delta = (statistics.median(comp) - statistics.median(base)) / TURNS
    print(f"overhead per turn (medians): {delta * 1e6:.1f} us; "
          f"ratio composed/none: {statistics.median(comp) / statistics.median(base):.3f}")


if __name__ == "__main__":
    asyncio.run(main(int(sys.argv[1]) if len(sys.argv) > 1 else 300))
