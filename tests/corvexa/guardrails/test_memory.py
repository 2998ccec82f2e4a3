"""Checks, requests, records and tool calls of the guardrail layers leave nothing behind."""

import asyncio
import gc
import json
import tracemalloc

import httpx

from corvexa.guardrails import sagekit
from corvexa.guardrails.pollwick import run_pollwick_guardrail
from corvexa.guardrails.scopeprobe import run_scopeprobe


def test_many_checks_and_tool_calls_do_not_leak(typed_env):
    typed_env.setenv("CORVEXA_TYPED_API_KEY", "k")
    answers = {
        "is_injection": {"type": "noul", "noul": 0.1},
        "decision": {"type": "choice", "probabilities": {"rule_6": 0.9, "rule_1": 0.1}},
    }
    transport = httpx.MockTransport(lambda request: httpx.Response(200, json={"model": "m", "answers": answers}))
    args = json.dumps({"text": "meu cpf é 123.456.789-09, quero falar com um atendente"})

    async def churn(n):
        for _ in range(n):
            await run_scopeprobe("oi", about=None, injection=True, scope=False, timeout_s=1, transport=transport)
            await run_pollwick_guardrail("oi", scope="s", transport=transport)
            await sagekit.detect_pii.on_invoke_tool(None, args)
            await sagekit.classify_intent.on_invoke_tool(None, args)
            run_scopeprobe("never awaited", about=None, injection=True, scope=False, timeout_s=1).close()

    asyncio.run(churn(100))
    gc.collect()
    tracemalloc.start()
    before = tracemalloc.get_traced_memory()[0]
    asyncio.run(churn(800))
    gc.collect()
    after = tracemalloc.get_traced_memory()[0]
    tracemalloc.stop()
    assert after - before < 128 * 1024, after - before
