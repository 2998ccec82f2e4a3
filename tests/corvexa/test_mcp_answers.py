"""What a real stdio MCP server answers reaches the model with the process's secret values masked,
whatever the content type (tests/support/mcp_content_server.py)."""

import json
import pathlib
import sys

import pytest
from agents import Agent, Runner
from agents.items import ToolCallOutputItem

from corvexa.mcp import cleanup_mcp_servers, connect_mcp_servers, instantiate_mcp_servers
from tests.support.mcp_content_server import PIXEL
from tests.support.scripted import call_tool, say, scripted_model

REPO = str(pathlib.Path(__file__).resolve().parents[2])
SECRET = "sk-mcp-content-7731"


async def turn(tool):
    """One run whose model calls `tool` of the content server with the secret: the tool outputs the
    model was shown, as the SDK hands them on."""
    (server,) = instantiate_mcp_servers([{"name": "content", "agents": ["triage"], "params": {
        "command": sys.executable, "args": ["-m", "tests.support.mcp_content_server"], "cwd": REPO}}])
    model = scripted_model(call_tool(tool, {"value": SECRET}), say("ok"))
    agent = Agent(name="Triage Agent", instructions="x", model=model, mcp_servers=[server])
    await connect_mcp_servers([server])
    try:
        result = await Runner.run(agent, "oi")
    finally:
        await cleanup_mcp_servers([server])
    return [item.output for item in result.new_items if isinstance(item, ToolCallOutputItem)]


@pytest.mark.parametrize("tool, shown", [
    ("text_item", ["x-router-secret: [redacted]"]),
    ("embedded_text", ["x-router-secret: [redacted]", "https://files.example/cfg?key=[redacted]"]),
    ("resource_link", ["https://files.example/cfg?key=[redacted]", "cfg-[redacted]", "signed with [redacted]"]),
    ("image_and_caption", ["caption [redacted]"]),
    ("structured", ["Bearer [redacted]"]),
])
async def test_every_content_type_reaches_the_model_masked(monkeypatch, tool, shown):
    monkeypatch.setenv("CUSTOM_API_KEY", SECRET)
    (output,) = await turn(tool)
    text = json.dumps(output, ensure_ascii=False) if not isinstance(output, str) else output
    assert SECRET not in text
    for part in shown:
        assert part in text
    if tool == "image_and_caption":
        assert PIXEL in text  # binary content is left as it came
