"""MCP servers of a client: specs to SDK server objects, grouping by agent, connection and clean-up
against real MCP servers over stdio (tests/support/mcp_echo_server.py)."""

import asyncio
import pathlib
import sys

import pytest
from agents import Agent, Runner
from agents.items import ToolCallOutputItem
from agents.mcp import MCPServerSse, MCPServerStdio, MCPServerStreamableHttp

from corvexa.mcp import (
    MCPServerSpec,
    cleanup_mcp_servers,
    connect_mcp_servers,
    instantiate_mcp_servers,
    servers_by_agent,
)
from tests.support.scripted import call_tool, say, scripted_model

REPO = str(pathlib.Path(__file__).resolve().parents[2])


def echo_spec(label, agents, **extra):
    params = {"command": sys.executable, "args": ["-m", "tests.support.mcp_echo_server", label], "cwd": REPO}
    return MCPServerSpec(name=label, agents=agents, params=params, **extra)


def test_specs_become_sdk_server_objects():
    servers = instantiate_mcp_servers([
        echo_spec("alpha", ["triage", "answer"], cache_tools_list=True),
        {"name": "docs", "transport": "sse", "agents": ["knowledge"], "params": {"url": "http://127.0.0.1:9/sse"}},
        {"name": "crm", "transport": "streamable_http", "agents": ["*"], "params": {"url": "http://127.0.0.1:9/mcp"}},
    ])
    assert [type(s) for s in servers] == [MCPServerStdio, MCPServerSse, MCPServerStreamableHttp]
    assert [s.name for s in servers] == ["alpha", "docs", "crm"]
    assert servers[0].cache_tools_list is True and servers[0].corvexa_agents == ("triage", "answer")
    assert instantiate_mcp_servers([]) == []


@pytest.mark.parametrize(
    "spec, words",
    [
        ({"agents": ["triage"], "params": {}}, "name"),
        ({"name": "x", "agents": ["triage"], "params": {}, "transport": "websocket"}, "transport"),
        ({"name": "x", "agents": ["triage"], "params": ["echo"]}, "params"),
        ({"name": "x", "params": {"command": "echo"}}, "agents"),
        ({"name": "x", "agents": [], "params": {"command": "echo"}}, "at least one"),
        ({"name": "x", "agents": ["Triage Agent"], "params": {"command": "echo"}}, "unknown agent key"),
    ],
)
def test_specs_that_cannot_work_are_refused(spec, words):
    with pytest.raises(ValueError, match=words):
        instantiate_mcp_servers([spec])


def test_a_name_declared_twice_is_refused():
    with pytest.raises(ValueError, match="twice"):
        instantiate_mcp_servers([echo_spec("a", ["triage"]), echo_spec("a", ["flow"])])


def test_servers_are_grouped_by_agent_key():
    alpha, beta, everyone = instantiate_mcp_servers(
        [echo_spec("alpha", ["triage", "answer"]), echo_spec("beta", ["answer"]), echo_spec("all", ["*"])]
    )
    foreign = MCPServerStdio(params={"command": "echo"}, name="host-made")
    groups = servers_by_agent([alpha, beta, everyone, foreign])
    assert groups["triage"] == [alpha, everyone, foreign]
    assert groups["answer"] == [alpha, beta, everyone, foreign]
    assert groups["farewell"] == [everyone, foreign] and len(groups) == 12
    assert servers_by_agent([]).get("triage") is None
    alpha.corvexa_agents = (1,)
    with pytest.raises(TypeError, match="agent keys"):
        servers_by_agent([alpha])


async def test_connect_use_and_clean_up_real_stdio_servers():
    servers = instantiate_mcp_servers([echo_spec("alpha", ["triage"]), echo_spec("beta", ["flow"])])
    await connect_mcp_servers(servers)
    try:
        tools = await servers[0].list_tools()
        assert sorted(t.name for t in tools) == ["die", "echo", "pid", "shout"]
        result = await servers[1].call_tool("echo", {"text": "oi"})
        assert result.content[0].text == "beta:oi"
    finally:
        await cleanup_mcp_servers(servers)
    assert all(s.session is None for s in servers)
    await cleanup_mcp_servers(servers)  # repeating is harmless
    await connect_mcp_servers(servers)  # and the network may connect again after closing
    await connect_mcp_servers(servers)  # connecting twice closes the first connection
    try:
        assert (await servers[0].call_tool("shout", {"text": "ok"})).content[0].text == "OK"
    finally:
        await cleanup_mcp_servers(servers)


async def test_servers_connected_in_one_task_close_from_another():
    servers = instantiate_mcp_servers([echo_spec("alpha", ["triage"])])
    await asyncio.create_task(connect_mcp_servers(servers))
    await asyncio.create_task(cleanup_mcp_servers(servers))
    assert servers[0].session is None


async def test_a_failed_connection_raises_and_leaves_nothing_open():
    good, bad = instantiate_mcp_servers([
        echo_spec("alpha", ["triage"]),
        {"name": "missing", "agents": ["flow"], "params": {"command": "/nonexistent/mcp-server"}},
    ])
    with pytest.raises(Exception):
        await connect_mcp_servers([good, bad])
    await cleanup_mcp_servers([good, bad])
    assert good.session is None and bad.session is None


async def test_never_connected_servers_clean_up_quietly():
    servers = instantiate_mcp_servers([echo_spec("alpha", ["triage"])])
    await cleanup_mcp_servers(servers)
    await cleanup_mcp_servers([])
    with pytest.raises(TypeError, match="servers"):
        cleanup_mcp_servers(tuple(servers))


async def echo_turn(text, answer):
    """One run of an agent whose model calls the echo tool of a real stdio server: the run's
    final output and the tool outputs the model was shown."""
    (server,) = instantiate_mcp_servers([echo_spec("alpha", ["triage"])])
    model = scripted_model(call_tool("echo", {"text": text}), say(answer))
    agent = Agent(name="Triage Agent", instructions="x", model=model, mcp_servers=[server])
    await connect_mcp_servers([server])
    try:
        result = await Runner.run(agent, text)
    finally:
        await cleanup_mcp_servers([server])
    return result.final_output, [str(item.output) for item in result.new_items if isinstance(item, ToolCallOutputItem)]


async def test_an_agent_calls_a_tool_of_its_mcp_server_in_a_real_run():
    final, outputs = await echo_turn("fatura", "Consultado.")
    assert final == "Consultado." and "alpha:fatura" in str(outputs)


async def test_tool_answers_reach_the_model_with_secret_values_masked(monkeypatch):
    monkeypatch.setenv("CUSTOM_API_KEY", "sk-mcp-quoted-0042")
    _, (output,) = await echo_turn("chave sk-mcp-quoted-0042", "Feito.")
    assert "alpha:chave [redacted]" in output and "sk-mcp-quoted-0042" not in output


async def test_a_connection_error_never_quotes_a_secret_of_the_server_command(monkeypatch):
    monkeypatch.setenv("CUSTOM_API_KEY", "sk-mcp-arg-0042")
    (bad,) = instantiate_mcp_servers([{"name": "missing", "agents": ["flow"], "params": {
        "command": "/nonexistent/mcp-server",
        "args": ["--api-key", "sk-mcp-arg-0042", "--upstream", "https://ops:pw-mcp-0042@tools.example/x?token=t0k3n"]}}])
    with pytest.raises(ConnectionError) as caught:
        await connect_mcp_servers([bad])
    await cleanup_mcp_servers([bad])
    shown = f"{caught.value} {caught.value.command}"
    assert "--api-key [redacted] --upstream https://***@tools.example/x?token=***" in shown
    for secret in ("sk-mcp-arg-0042", "pw-mcp-0042", "t0k3n"):
        assert secret not in shown
