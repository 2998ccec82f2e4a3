"""The agent network of a client: building it, and what a turn costs on top of the bare SDK runner.

1. Build: create_standard_network on the example client (examples/clients/clinica_jacaranda),
   warm (templates parsed and cached, modules loaded): time per build (goal <= 5 ms). Then the
   same with 1, 10 and 100 copies of the client folder built in turn in one process: time per
   build and resident memory, to show whether anything piles up per client.
2. Turn: AgentNetwork.run vs a bare Runner.run(triage, input, max_turns=...) on the same agents,
   and AgentNetwork.run_streamed (frames) vs a bare Runner.run_streamed + stream_events loop that
   keeps the text deltas. The triage agent answers at once through an instant in-process model
   (no handoff, and no input guardrail: the example's verifier would ask a live model), so only
   the library's own work differs. Goal: ratio <= 1.05.
   Pairs of 10 turns alternate in order; medians (and quartiles of the ratios) are reported.

Run by hand against the installed package: python bench/bench_network.py [rounds]
"""

import asyncio
import gc
import os
import shutil
import statistics
import sys
import tempfile
import time
from pathlib import Path

os.environ.setdefault("OPENAI_AGENTS_DISABLE_TRACING", "1")
os.environ.setdefault("OPENAI_API_KEY", "sk-bench-not-real")
REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO))

from agents import Model, ModelResponse, Runner, Usage  # noqa: E402
from agents.testing import assistant_message  # noqa: E402

from corvexa.network import create_standard_network  # noqa: E402
from corvexa.utils.roundcap import get_default_roundcap  # noqa: E402
from tests.support.scripted import _text_events  # noqa: E402

EXAMPLE = REPO / "examples" / "clients" / "clinica_jacaranda"
REPLY = "Atendemos de segunda a sexta, das 7h às 19h."
CHUNKS = ["Atendemos ", "de segunda a sexta, ", "das 7h às 19h."]


def rss_mib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return float("nan")


# ----------------------------------------------------------------------- 1. build


def build(root, client, storage):
    return create_standard_network(templates_root=root, client=client, feedback_storage_path=storage)


def bench_build(rounds):
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp)
        for i in range(100):
            shutil.copytree(EXAMPLE, root / f"clinica_{i:03d}")
        storage = root / "tickets.json"
        # A deployed client's files are older than the two seconds within which a just-changed
        # guardrails file is parsed again at every agent.
        time.sleep(2.1)
        for _ in range(5):  # warm-up: templates parsed, modules loaded
            build(root, "clinica_000", storage)
        times = []
        for _ in range(rounds * 10):
            started = time.perf_counter()
            build(root, "clinica_000", storage)
            times.append(time.perf_counter() - started)
        print(f"warm build of the example client: median {statistics.median(times) * 1e3:.2f} ms, "
              f"min {min(times) * 1e3:.2f} ms (goal <= 5 ms)")

        print(f"{'clients':>8} {'first build ms':>15} {'warm build ms':>14} {'RSS MiB':>8} {'RSS growth':>11}")
        gc.collect()
        base = rss_mib()
        for n in (1, 10, 100):
            clients = [f"clinica_{i:03d}" for i in range(n)]
            networks = []
            first = []
            for c in clients:  # the first build of each folder parses its templates
                started = time.perf_counter()
                networks.append(build(root, c, storage))
                first.append(time.perf_counter() - started)
            warm = []
            for _ in range(max(rounds // 4, 2)):
                for c in clients:
                    started = time.perf_counter()
                    build(root, c, storage)
                    warm.append(time.perf_counter() - started)
            gc.collect()
            now = rss_mib()
            print(f"{n:>8} {statistics.median(first) * 1e3:>15.2f} {statistics.median(warm) * 1e3:>14.2f} "
                  f"{now:>8.1f} {now - base:>+10.1f}")
            del networks


# ----------------------------------------------------------------------- 2. turn overhead


class InstantModel(Model):
    """Answers REPLY at once, whole or as a stream of CHUNKS."""

    async def get_response(self, *args, **kwargs):
        return ModelResponse(output=[assistant_message(REPLY, item_id="msg_bench")], usage=Usage(requests=1),
                             response_id=None)

    async def stream_response(self, *args, **kwargs):
        for event in _text_events("msg_bench", CHUNKS, REPLY):
            yield event


async def bare_run(triage, messages):
    result = await Runner.run(triage, list(messages), max_turns=get_default_roundcap())
    return result.final_output


async def bare_streamed(triage, messages):
    result = Runner.run_streamed(triage, list(messages), max_turns=get_default_roundcap())
    text = []
    async for event in result.stream_events():
        if event.type == "raw_response_event" and getattr(event.data, "type", "") == "response.output_text.delta":
            text.append(event.data.delta)
    return "".join(text), result.final_output


async def net_streamed(net, messages):
    text, final = [], None
    async for frame in net.run_streamed(messages):
        if frame.type == "delta":
            text.append(frame.text)
        elif frame.type == "done":
            final = frame.payload["response"]
    return "".join(text), final


async def pairs(rounds, batch, library, bare):
    t_lib, t_bare, ratios = [], [], []

    async def timed(fn):
        started = time.perf_counter()
        for _ in range(batch):
            await fn()
        return (time.perf_counter() - started) / batch

    for i in range(rounds):
        if i % 2:
            b = await timed(bare)
            n = await timed(library)
        else:
            n = await timed(library)
            b = await timed(bare)
        t_lib.append(n)
        t_bare.append(b)
        ratios.append(n / b)
    q = statistics.quantiles(ratios, n=4)
    return statistics.median(t_lib), statistics.median(t_bare), statistics.median(ratios), (q[0], q[2])


async def bench_turns(rounds, batch=10):
    tmp = tempfile.TemporaryDirectory()
    root = Path(tmp.name)
    # Without the example's input guardrail: its verifier is a model call of its own, outside the
    # library's per-turn work that this compares.
    shutil.copytree(EXAMPLE, root / "clinica_jacaranda", ignore=shutil.ignore_patterns("guardrails_config.yaml"))
    net = build(root, "clinica_jacaranda", root / "tickets.json")
    net.triage.model = InstantModel()
    triage = net.triage
    messages = [{"role": "user", "content": "Qual o horário da unidade Centro?"}]
    assert await net.run(messages) == await bare_run(triage, messages) == REPLY
    assert await net_streamed(net, messages) == await bare_streamed(triage, messages) == (REPLY, REPLY)
    for _ in range(20):  # warm-up
        await net.run(messages)
        await bare_run(triage, messages)
        await net_streamed(net, messages)
        await bare_streamed(triage, messages)
    print(f"{'turn':<12} {'network us':>11} {'bare SDK us':>12} {'ratio':>7} {'quartiles':>15}   "
          f"(median of {rounds} pairs of {batch} turns)")
    for label, library, bare in (
        ("run", lambda: net.run(messages), lambda: bare_run(triage, messages)),
        ("run_streamed", lambda: net_streamed(net, messages), lambda: bare_streamed(triage, messages)),
    ):
        n, b, ratio, (q1, q3) = await pairs(rounds, batch, library, bare)
        print(f"{label:<12} {n * 1e6:>11.1f} {b * 1e6:>12.1f} {ratio:>7.3f} {q1:>7.3f}..{q3:.3f}")
    print("goal: ratio <= 1.05")
    tmp.cleanup()


if __name__ == "__main__":
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 21
    bench_build(rounds)
    asyncio.run(bench_turns(rounds * 10))  # short pairs, many of them: the load of a shared machine drifts
