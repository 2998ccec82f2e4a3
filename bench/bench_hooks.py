"""The composite run hooks' fan-out: `compose_run_hooks` against a line-by-line Python port of it.

Each event is awaited as the runner awaits it (`await hooks.on_llm_start(ctx, agent, ...)`),
handed to three hooks whose callbacks return at once, so the figure is the fan-out's own cost.

Run by hand against the installed package:  python bench/bench_hooks.py [rounds]
Rounds alternate which side runs first; the figures are medians over the rounds.
"""
import asyncio
import os
import statistics
import sys
import time

os.environ.setdefault("OPENAI_AGENTS_DISABLE_TRACING", "1")

from agents import RunHooks  # noqa: E402

from corvexa.utils.tracing import compose_run_hooks  # noqa: E402

EVENTS = 2000


class Quiet(RunHooks):
    async def on_llm_start(self, context, agent, system_prompt, input_items):
        return None

    async def on_tool_end(self, context, agent, tool, result):
        return None

    async def on_handoff(self, context, from_agent, to_agent):
        return None


# ----------------------------------------------------------------- the Python port

class _CompositeRunHooks(RunHooks):
    """Run hooks that hand every event to each of `active`, in order, one after another."""

    async def _fan_out(self, name, *args, **kwargs):
        active = self.active
        n = len(active)
        for i in range(n):
            await getattr(active[i], name)(*args, **kwargs)

    async def on_llm_start(self, *args, **kwargs):
        active = self.active
        n = len(active)
        for i in range(n):
            await getattr(active[i], "on_llm_start")(*args, **kwargs)

    async def on_tool_end(self, *args, **kwargs):
        active = self.active
        n = len(active)
        for i in range(n):
            await getattr(active[i], "on_tool_end")(*args, **kwargs)

    async def on_handoff(self, *args, **kwargs):
        active = self.active
        n = len(active)
        for i in range(n):
            await getattr(active[i], "on_handoff")(*args, **kwargs)


def port_compose_run_hooks(*hooks):
    active = [h for h in hooks if h is not None]
    if not active:
        return None
    if len(active) == 1:
        return active[0]
    composite = _CompositeRunHooks()
    composite.active = active
    return composite


# ----------------------------------------------------------------- timing

async def per_event(hooks, event):
    ctx, agent, other = object(), object(), object()
    start = time.perf_counter()
    if event == "on_llm_start":
        for _ in range(EVENTS):
            await hooks.on_llm_start(ctx, agent, "system", [])
    elif event == "on_tool_end":
        for _ in range(EVENTS):
            await hooks.on_tool_end(ctx, agent, other, "result")
    else:
        for _ in range(EVENTS):
            await hooks.on_handoff(context=ctx, from_agent=agent, to_agent=other)
    return (time.perf_counter() - start) / EVENTS


async def main(rounds):
    quiet = [Quiet(), Quiet(), Quiet()]
    sides = {"native": compose_run_hooks(*quiet), "python": port_compose_run_hooks(*quiet)}
    for event in ("on_llm_start", "on_tool_end", "on_handoff"):
        for hooks in sides.values():  # warm-up
            await per_event(hooks, event)
        samples = {name: [] for name in sides}
        for r in range(rounds):
            order = list(sides) if r % 2 == 0 else list(reversed(list(sides)))
            for name in order:
                samples[name].append(await per_event(sides[name], event))
        native = statistics.median(samples["native"])
        python = statistics.median(samples["python"])
        print(f"{event:>13} (3 hooks): native {native * 1e6:5.2f} us/event, python port {python * 1e6:5.2f} "
              f"us/event, ratio native/python {native / python:.3f}")


if __name__ == "__main__":
    asyncio.run(main(int(sys.argv[1]) if len(sys.argv) > 1 else 21))
