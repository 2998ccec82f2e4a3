"""Checks, requests, records and tool calls of the guardrail layers leave nothing behind."""

import asyncio
import json

import httpx

from corvexa.guardrails import sagekit
from corvexa.guardrails.pollwick import run_pollwick_guardrail
from corvexa.guardrails.scopeprobe import run_scopeprobe
from tests.support.memory import assert_flat, burst_growths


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

    assert_flat(burst_growths(lambda: asyncio.run(churn(160))), traced=32 * 1024)
