"""A fresh worker's first document question after warm-up, in a process of its own:

    python -m tests.support.first_question <templates root holding the example client> [blocked]

The example client's network is built against the scripted OpenAI-compatible server, its corpora
are warmed (`await net.warm_rag_corpora()`), and its knowledge tool answers one question while a
ticker task sleeps 5 ms at a time. With `blocked`, scikit-learn cannot be imported. Prints one
JSON line: the answer, the ticker's longest stall during warm-up and during the question, their
wall times, the modules the question loaded, whether scikit-learn is imported and the RSS.
"""

import asyncio
import json
import os
import sys
import time

os.environ["OPENAI_AGENTS_DISABLE_TRACING"] = "1"


async def stall_during(work):
    """(result, the ticker's longest stall, wall time) of awaiting `work`."""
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


async def first_question(server, root):
    from agents.tool_context import ToolContext

    from corvexa.config import get_config
    from corvexa.network import create_standard_network
    from tests.corvexa.test_network_end_to_end import API_KEY, CLIENT

    cfg = get_config()
    cfg.provider, cfg.default_model, cfg.embedding_model = "custom", "gpt-test", "text-embedding-test"
    cfg.custom_base_url, cfg.custom_api_key = server.base_url, API_KEY
    net = create_standard_network(templates_root=root, client=CLIENT, feedback_storage_path=f"{root}/tickets.json")
    _, warm_stall, warm_took = await stall_during(net.warm_rag_corpora())
    tool = next(t for t in net.knowledge.tools if hasattr(t, "warm_corpus"))
    ctx = ToolContext(context=None, tool_name=tool.name, tool_call_id="call_1", tool_arguments="{}")
    warmed = set(sys.modules)
    question = json.dumps({"question": "Preciso de jejum para o exame de glicemia?"})
    answer, stall, took = await stall_during(tool.on_invoke_tool(ctx, question))
    with open("/proc/self/status") as status:
        rss = int(next(line for line in status if line.startswith("VmRSS")).split()[1]) * 1024
    return {"answer": str(answer), "stall": stall, "took": took, "warm_stall": warm_stall, "warm_took": warm_took,
            "loaded_by_question": sorted(set(sys.modules) - warmed), "rss": rss,
            "sklearn": sys.modules.get("sklearn") is not None}


def main():
    from tests.corvexa.test_network_end_to_end import topic_embeddings
    from tests.support.openai_server import ScriptedOpenAIServer, chat_reply

    if sys.argv[2:] == ["blocked"]:
        sys.modules["sklearn"] = None
    server = ScriptedOpenAIServer()
    server.embeddings.default = topic_embeddings
    server.chat.default = chat_reply("Sim, jejum de 8 horas antes da glicemia.")
    server.start()
    try:
        print(json.dumps(asyncio.run(first_question(server, sys.argv[1]))))
    finally:
        server.stop()


if __name__ == "__main__":
    main()
