"""Test-wide settings. Tracing must be off before anything imports the agents SDK."""

import os
import sys

os.environ["OPENAI_AGENTS_DISABLE_TRACING"] = "1"
os.environ.setdefault("OPENAI_API_KEY", "sk-test-not-real")

import pytest  # noqa: E402

from tests.support.openai_server import ScriptedOpenAIServer  # noqa: E402


@pytest.fixture
def openai_server():
    """A scripted OpenAI-compatible server on 127.0.0.1, fresh for each test."""
    server = ScriptedOpenAIServer()
    server.start()
    try:
        yield server
    finally:
        server.stop()


@pytest.fixture(autouse=True)
def _guardrails_client_selection_restored():
    """Building a network selects its client for the guardrails process-wide; a later test in the
    same worker must not see the selection of an earlier one's network."""
    yield
    per_agent = sys.modules.get("corvexa.guardrails.per_agent")
    if per_agent is not None:
        per_agent._selected_client = None
