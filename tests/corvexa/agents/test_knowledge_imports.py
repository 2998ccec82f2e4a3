"""What a worker imports for its document questions: a fresh process builds the example client's
network, warms its corpora and answers a question through the knowledge tool; scikit-learn is
checked for but never imported, and the answer request's client resources are loaded by the
warm-up rather than by the question."""

from __future__ import annotations

import json
import os
import shutil
import subprocess
import sys

import pytest

from tests.corvexa.test_network_end_to_end import CLIENT, EXAMPLE, REPO

CHILD = r"""
import asyncio, json, os, sys
os.environ["OPENAI_AGENTS_DISABLE_TRACING"] = "1"
from tests.corvexa.test_network_end_to_end import API_KEY, CLIENT, topic_embeddings
from tests.support.openai_server import ScriptedOpenAIServer, chat_reply

if sys.argv[2] == "blocked":
    sys.modules["sklearn"] = None

async def main(root):
    from agents.tool_context import ToolContext
    from corvexa.config import get_config
    from corvexa.network import create_standard_network

    cfg = get_config()
    cfg.provider, cfg.default_model, cfg.embedding_model = "custom", "gpt-test", "text-embedding-test"
    cfg.custom_base_url, cfg.custom_api_key = server.base_url, API_KEY
    net = create_standard_network(templates_root=root, client=CLIENT, feedback_storage_path=f"{root}/tickets.json")
    await net.warm_rag_corpora()
    warmed = set(sys.modules)
    tool = next(t for t in net.knowledge.tools if hasattr(t, "warm_corpus"))
    ctx = ToolContext(context=None, tool_name=tool.name, tool_call_id="call_1", tool_arguments="{}")
    answer = await tool.on_invoke_tool(ctx, json.dumps({"question": "Preciso de jejum para a glicemia?"}))
    print(json.dumps({"answer": str(answer), "sklearn": "sklearn" in sys.modules and sys.modules["sklearn"] is not None,
                      "loaded_by_question": sorted(set(sys.modules) - warmed)}))

server = ScriptedOpenAIServer()
server.embeddings.default = topic_embeddings
server.chat.default = chat_reply("Sim, jejum de 8 horas.")
server.start()
try:
    asyncio.run(main(sys.argv[1]))
finally:
    server.stop()
"""


def first_question(tmp_path, mode):
    shutil.copytree(EXAMPLE, tmp_path / CLIENT)
    out = subprocess.run([sys.executable, "-c", CHILD, str(tmp_path), mode], capture_output=True, text=True,
                         cwd=REPO, env={**os.environ, "PYTHONPATH": str(REPO)}, timeout=120)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("mode, answered", [("installed", True), ("blocked", False)])
def test_the_first_question_after_warm_up_imports_nothing_heavy(tmp_path, mode, answered):
    seen = first_question(tmp_path, mode)
    assert seen["sklearn"] is False
    # A blocked dependency is still reported (the tool answers its failure text).
    assert ("jejum de 8 horas" in seen["answer"]) is answered
    if answered:
        assert not [m for m in seen["loaded_by_question"] if m.startswith(("openai.", "sklearn", "scipy"))]
