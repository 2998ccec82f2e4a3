"""The event loop during the first document question after warm-up, as a fresh worker meets it.

Each round runs in a new child process (cold imports, as a worker just started): the example
client's network is built, `await net.warm_rag_corpora()` runs as a host's start-up does, then a
ticker task sleeps 5 ms at a time while the knowledge tool answers its first question (the
embeddings come from the scripted OpenAI-compatible server on 127.0.0.1). Reported: the ticker's
longest stall during that question (goal <= 50 ms), the question's wall time, the stall during
warm-up for comparison, and the worker's resident memory after the question.

Run by hand: python bench/bench_first_question.py [--rounds R]
"""

import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent

CHILD = r"""
import asyncio, json, os, sys, time
os.environ["OPENAI_AGENTS_DISABLE_TRACING"] = "1"
sys.path.insert(0, sys.argv[1])
from tests.corvexa.test_network_end_to_end import API_KEY, CLIENT, topic_embeddings
from tests.support.openai_server import ScriptedOpenAIServer, chat_reply

async def stall_during(work):
    longest = 0.0
    done = False

    async def ticker():
        nonlocal longest
        last = time.perf_counter()
        while not done:
            await asyncio.sleep(0.005)
            now = time.perf_counter()
            longest = max(longest, now - last - 0.005)
            last = now

    tick = asyncio.create_task(ticker())
    await asyncio.sleep(0.02)  # the ticker runs before the work starts
    started = time.perf_counter()
    result = await work
    took = time.perf_counter() - started
    done = True
    await tick
    return result, longest, took

async def main(root):
    from corvexa.config import get_config
    from corvexa.network import create_standard_network

    cfg = get_config()
    cfg.provider, cfg.default_model, cfg.embedding_model = "custom", "gpt-test", "text-embedding-test"
    cfg.custom_base_url, cfg.custom_api_key = server.base_url, API_KEY
    net = create_standard_network(templates_root=root, client=CLIENT, feedback_storage_path=f"{root}/tickets.json")
    _, warm_stall, warm_took = await stall_during(net.warm_rag_corpora())
    tool = next(t for t in net.knowledge.tools if hasattr(t, "warm_corpus"))
    from agents.tool_context import ToolContext
    ctx = ToolContext(context=None, tool_name=tool.name, tool_call_id="call_1", tool_arguments="{}")
    args = json.dumps({"question": "Preciso de jejum para o exame de glicemia?"})
    answer, stall, took = await stall_during(tool.on_invoke_tool(ctx, args))
    assert "jejum" in str(answer).lower(), answer
    rss = int(next(l for l in open("/proc/self/status") if l.startswith("VmRSS")).split()[1]) * 1024
    print(json.dumps({"stall": stall, "took": took, "warm_stall": warm_stall, "warm_took": warm_took,
                      "rss": rss, "sklearn": "sklearn" in sys.modules}))

server = ScriptedOpenAIServer()
server.embeddings.default = topic_embeddings
server.chat.default = chat_reply("Sim: jejum de 8 horas antes da glicemia.")
server.start()
try:
    asyncio.run(main(sys.argv[2]))
finally:
    server.stop()
"""


def one_round():
    from tests.corvexa.test_network_end_to_end import CLIENT, EXAMPLE

    with tempfile.TemporaryDirectory() as root:
        shutil.copytree(EXAMPLE, Path(root) / CLIENT)
        out = subprocess.run([sys.executable, "-c", CHILD, str(REPO), root], capture_output=True, text=True,
                             env={**os.environ, "PYTHONPATH": str(REPO)})
        if out.returncode:
            raise RuntimeError(out.stderr)
        return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    sys.path.insert(0, str(REPO))
    rounds = int(sys.argv[sys.argv.index("--rounds") + 1]) if "--rounds" in sys.argv else 5
    results = [one_round() for _ in range(rounds)]

    def ms(key):
        values = [r[key] * 1e3 for r in results]
        return f"median {statistics.median(values):.1f} ms, max {max(values):.1f} ms"

    print(f"first question after warm-up, {rounds} fresh workers:")
    print(f"  longest loop stall: {ms('stall')} (goal <= 50 ms); question took {ms('took')}")
    print(f"  during warm-up: longest stall {ms('warm_stall')}, took {ms('warm_took')}")
    print(f"  worker RSS after the question: median {statistics.median(r['rss'] for r in results) / 2**20:.0f} MiB; "
          f"scikit-learn imported: {sorted({r['sklearn'] for r in results})}")


if __name__ == "__main__":
    main()
