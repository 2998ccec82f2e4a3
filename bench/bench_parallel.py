"""Ensemble fan-out overhead: ParallelNetwork.run vs asyncio.gather of bare Runner.run calls.

50 sub-agents answer a valid signal at once (an instant in-process model), then a coordinator
answers. The bare baseline runs the same agents, bound once (outside the timing) to the same output
schema, with the same inputs, and the coordinator after them. Goal: ratio <= 1.10.

Run by hand: python bench/bench_parallel.py
"""

import asyncio
import json
import os
import statistics
import sys
import time
import types
from pathlib import Path

os.environ.setdefault("OPENAI_AGENTS_DISABLE_TRACING", "1")
sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

from agents import Agent, AgentOutputSchema, Model, ModelResponse, Runner, Usage  # noqa: E402
from agents.testing import assistant_message  # noqa: E402

from corvexa.multiagent import AgentMetadata, AgentSignal, ParallelNetwork  # noqa: E402

N = 50
ROUNDS = 60


class InstantModel(Model):
    def __init__(self, text):
        self.text = text

    async def get_response(self, *args, **kwargs):
        return ModelResponse(output=[assistant_message(self.text)], usage=Usage(requests=1), response_id=None)

    def stream_response(self, *args, **kwargs):
        raise NotImplementedError


def signal(name):
    return json.dumps({"agent_name": name, "verdict": "approve", "confidence": 70, "reasoning": "ok"})


def build():
    schemas = types.ModuleType("bench_schemas")
    schemas.Signal = AgentSignal
    sys.modules["bench_schemas"] = schemas
    agents = {f"a{i}": Agent(name=f"a{i}", model=InstantModel(signal(f"a{i}"))) for i in range(N)}
    coordinator = Agent(name="coord", model=InstantModel("Decisão final."))
    metadata = {name: AgentMetadata(output_schema="bench_schemas.Signal") for name in agents}
    net = ParallelNetwork({**agents, "coord": coordinator}, list(agents), "coord", metadata)
    return agents, coordinator, net


def bind(agents):
    """The same agents bound once to the signal schema, as a caller without the ensemble would."""
    schema = AgentOutputSchema(AgentSignal, strict_json_schema=False)
    return {name: a.clone(output_type=schema) for name, a in agents.items()}


async def bare(bound, coordinator, messages):
    payload = json.dumps({"messages": messages})
    results = await asyncio.gather(*(Runner.run(a, [{"role": "user", "content": payload}]) for a in bound.values()))
    signals = {a.name: r.final_output.model_dump() for a, r in zip(bound.values(), results)}
    final = await Runner.run(coordinator, [{"role": "user", "content": json.dumps({"signals": signals,
                                                                                   "messages": messages})}])
    return final.final_output


async def timed(fn):
    started = time.perf_counter()
    await fn()
    return time.perf_counter() - started


async def main():
    agents, coordinator, net = build()
    bound = bind(agents)
    messages = [{"role": "user", "content": "Posso cancelar?"}]
    assert await net.run(messages) == await bare(bound, coordinator, messages) == "Decisão final."
    for _ in range(3):  # warm-up
        await net.run(messages)
        await bare(bound, coordinator, messages)
    # Pairs in alternating order, so that drift in the machine's load cancels out of each ratio.
    t_net, t_bare, ratios = [], [], []
    for i in range(ROUNDS):
        if i % 2:
            b = await timed(lambda: bare(bound, coordinator, messages))
            n = await timed(lambda: net.run(messages))
        else:
            n = await timed(lambda: net.run(messages))
            b = await timed(lambda: bare(bound, coordinator, messages))
        t_net.append(n)
        t_bare.append(b)
        ratios.append(n / b)
    q = statistics.quantiles(ratios, n=4)
    print(f"ParallelNetwork.run: {statistics.median(t_net) * 1e3:.2f} ms   bare gather: "
          f"{statistics.median(t_bare) * 1e3:.2f} ms   {ROUNDS} pairs, median ratio {statistics.median(ratios):.3f} "
          f"(quartiles {q[0]:.3f} .. {q[2]:.3f})")
    print("goal: ratio <= 1.10 against the bare gather")

if __name__ == "__main__":
    asyncio.run(main())
