"""Test-wide settings. Tracing must be off before anything imports the agents SDK."""

import os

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
