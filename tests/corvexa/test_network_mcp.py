"""The MCP connection of a network as hosts meet it: turns that start at once, servers that die,
start slowly or cannot start, and one loop per request. Real stdio servers
(tests/support/mcp_echo_server.py); the agents' models are scripted."""

from __future__ import annotations

import asyncio
import collections
import gc
import logging
import math
import os
import sys
import threading
import time
import warnings

import pytest
from agents import RunHooks
from agents.mcp import MCPServer
from mcp.types import CallToolResult, TextContent
from mcp.types import Tool as MCPTool

import corvexa.mcp
from corvexa.mcp import MCPConnectionError, MCPServerSpec, instantiate_mcp_servers
from corvexa.network import AgentNetwork
from tests.corvexa.test_network_runtime import REPO, agent, mcp_calls  # noqa: F401
from tests.support.scripted import call_tool, say


def echo_server(label="agenda", *options, **spec):
    params = {"command": sys.executable, "args": ["-m", "tests.support.mcp_echo_server", label, *options], "cwd": REPO}
    (server,) = instantiate_mcp_servers([MCPServerSpec(name=label, agents=["triage"], params=params, **spec)])
    return server


def network(server, *steps):
    triage = agent("Triage Agent", *steps, mcp_servers=[server])
    return AgentNetwork(triage=triage, mcp_runtime=[server])


def shown(model, call):
    """The text of each tool output the model was shown on its `call`-th request."""
    def text(output):
        return output if isinstance(output, str) else "".join(part.get("text", "") for part in output)

    return [text(item["output"]) for item in model.calls[call].input
            if isinstance(item, dict) and item.get("type") == "function_call_output"]


def ended(pid):
    """Whether the process has exited: reaped, or a zombie that the loop which started it has not
    reaped yet (from 3.12 on, asyncio reaps its children on that loop)."""
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii") as stat:
            return stat.read().rpartition(")")[2].split()[0] == "Z"
    except (FileNotFoundError, ProcessLookupError):
        return True


def gone(pid):
    """Waits (a fraction of a second at most) until the process has ended."""
    deadline = time.monotonic() + 2
    while time.monotonic() < deadline:
        if ended(pid):
            return True
        time.sleep(0.01)
    return False


def test_the_probes_find_their_targets():
    assert corvexa.mcp._sdk_probes() == {"connect_in_task": True, "client_session_base": True,
                                         "connection_closed_check": True}


async def test_turns_that_start_at_once_share_one_connection(mcp_calls):  # noqa: F811
    server = echo_server()
    net = network(server, *[say(f"ok {n}") for n in range(4)])
    try:
        answers = await asyncio.gather(*[net.run([{"role": "user", "content": "oi"}]) for _ in range(4)])
        assert sorted(answers) == [f"ok {n}" for n in range(4)]
        assert mcp_calls == ["connect_mcp_servers"] and net._mcp_connected is True
    finally:
        await net.cleanup_mcp()
    assert server.session is None


async def test_a_cancelled_turn_cancels_nobody_elses_connection(mcp_calls):  # noqa: F811
    server = echo_server()
    net = network(server, say("ok"))
    try:
        first = asyncio.create_task(net.run([{"role": "user", "content": "um"}]))
        await asyncio.sleep(0)  # the first turn has started the connection and waits for it
        second = asyncio.create_task(net.run([{"role": "user", "content": "dois"}]))
        await asyncio.sleep(0)
        first.cancel()
        assert await second == "ok"
        with pytest.raises(asyncio.CancelledError):
            await first
        assert mcp_calls == ["connect_mcp_servers"] and server.session is not None
    finally:
        await net.cleanup_mcp()


async def test_a_failed_connection_fails_every_waiting_turn_and_the_next_turn_tries_again(mcp_calls):  # noqa: F811
    good = echo_server()
    (missing,) = instantiate_mcp_servers([{"name": "crm", "agents": ["triage"],
                                           "params": {"command": "/nonexistent/crm-mcp", "args": ["--stdio"]}}])
    triage = agent("Triage Agent", say("ok"), mcp_servers=[good, missing])
    net = AgentNetwork(triage=triage, mcp_runtime=[good, missing])
    results = await asyncio.gather(*[net.run([]) for _ in range(3)], return_exceptions=True)
    assert all(isinstance(r, MCPConnectionError) for r in results) and len({id(r) for r in results}) == 1
    error = results[0]
    assert isinstance(error, ConnectionError) and not isinstance(error, FileNotFoundError)
    assert str(error).startswith("MCP server 'crm' (/nonexistent/crm-mcp --stdio) could not connect: ")
    assert (error.server, error.command) == ("crm", "/nonexistent/crm-mcp --stdio")
    assert isinstance(error.__cause__, OSError)
    assert good.session is None and net._mcp_connected is False  # the server that did start was closed
    with pytest.raises(MCPConnectionError):
        await net.run([])
    assert mcp_calls == ["connect_mcp_servers", "cleanup_mcp_servers"] * 2


async def test_the_connect_time_out_is_the_servers_own():
    silent = instantiate_mcp_servers([{"name": "lento", "agents": ["triage"], "client_session_timeout_seconds": 0.3,
                                       "params": {"command": sys.executable, "args": ["-c", "import time; time.sleep(30)"]}}])
    # The connect's time-out is a timer that the loop arms the server's 0.3 s ahead of its clock
    # (asyncio's time-outs and call_later arm theirs through call_at); the default would arm 10 s.
    loop = asyncio.get_running_loop()
    readings = collections.deque(maxlen=3)  # the loop's latest readings of its clock
    ahead = []

    def time_now():
        now = type(loop).time(loop)
        readings.append(now)
        return now

    def call_at(when, *args, **kwargs):
        ahead.extend(when - now for now in readings)
        return type(loop).call_at(loop, when, *args, **kwargs)

    loop.time, loop.call_at = time_now, call_at
    try:
        with pytest.raises(MCPConnectionError) as info:
            await corvexa.mcp.connect_mcp_servers(silent)
    finally:
        del loop.time, loop.call_at
    assert any(math.isclose(a, 0.3, abs_tol=1e-6) for a in ahead), "no 0.3 s timer"
    assert str(info.value) == f"MCP server 'lento' ({sys.executable} -c import time; time.sleep(30)) did not connect within 0.3 s"
    assert echo_server().corvexa_connect_timeout == 10.0  # the default when the client sets none


async def test_a_server_killed_between_turns_is_reconnected_on_the_next_turn(mcp_calls, caplog):  # noqa: F811
    server = echo_server()
    net = network(server, call_tool("pid", {}), say("um"), call_tool("pid", {}), say("dois"))
    model = net.triage.model
    try:
        assert await net.run([]) == "um"
        (pid,) = shown(model, 1)
        os.kill(int(pid), 9)
        assert gone(int(pid))
        for _ in range(100):  # the session notices the end of its stream
            if corvexa.mcp._servers_to_reconnect([server]):
                break
            await asyncio.sleep(0.01)
        caplog.clear()
        caplog.set_level(logging.WARNING, "corvexa.mcp")
        assert await net.run([]) == "dois"
        assert [r.getMessage() for r in caplog.records if r.name == "corvexa.mcp"][-1].startswith(
            "MCP server 'agenda' (")
        assert shown(model, 3) and shown(model, 3) != shown(model, 1)  # a new process answered
        assert mcp_calls.count("connect_mcp_servers") == 2
    finally:
        await net.cleanup_mcp()


async def test_a_server_dying_during_a_call_gives_the_model_a_tool_error_and_the_turn_goes_on():
    server = echo_server()
    net = network(server, call_tool("die", {}), say("Sistema indisponível, tente mais tarde."),
                  call_tool("echo", {"text": "de novo"}), say("voltou"))
    model = net.triage.model
    try:
        assert await net.run([]) == "Sistema indisponível, tente mais tarde."
        (error,) = shown(model, 1)
        assert "error" in error.lower()
        assert await net.run([]) == "voltou"  # the next turn connected again
        assert "agenda:de novo" in shown(model, 3)[0]
    finally:
        await net.cleanup_mcp()


def test_each_request_in_a_loop_of_its_own_connects_and_closes_its_servers(mcp_calls):  # noqa: F811
    server = echo_server()
    net = network(server, *[step for n in range(3) for step in (call_tool("pid", {}), say(f"ok {n}"))])
    pids = []
    for n in range(3):
        assert asyncio.run(net.run([])) == f"ok {n}"
        pids.append(shown(net.triage.model, 2 * n + 1)[0])
    assert len(set(pids)) == 3 and mcp_calls == ["connect_mcp_servers"] * 3
    gc.collect()


async def test_a_threads_loop_beside_the_hosts_loop_gets_a_connection_of_its_own(mcp_calls):  # noqa: F811
    server = echo_server()
    net = network(server, *[step for n in range(3) for step in (call_tool("pid", {}), say(f"ok {n}"))])
    model = net.triage.model
    try:
        assert await net.run([]) == "ok 0"
        thread = threading.Thread(target=lambda: asyncio.run(net.run([])))
        thread.start()
        await asyncio.to_thread(thread.join)  # this loop keeps running, and its connection with it
        assert await net.run([]) == "ok 2"
        (mine,), (theirs,), (again,) = shown(model, 1), shown(model, 3), shown(model, 5)
        assert mine == again != theirs and mcp_calls == ["connect_mcp_servers"] * 2
        assert gone(int(theirs))  # the thread's server closed with the thread's loop
    finally:
        await net.cleanup_mcp()
    assert gone(int(mine)) and server.session is None


def test_threads_whose_first_turns_start_at_once_connect_once_each(mcp_calls):  # noqa: F811
    server = echo_server()
    net = network(server, say("ok"), say("ok"), say("ok"))
    start = threading.Barrier(3)
    answers = []

    def serve():
        async def turn():
            start.wait()
            return await net.run([])

        answers.append(asyncio.run(turn()))

    threads = [threading.Thread(target=serve) for _ in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert answers == ["ok"] * 3 and mcp_calls == ["connect_mcp_servers"] * 3
    assert server.session is None
    gc.collect()


class Agenda(MCPServer):
    """A host's own in-process server (no client session of the SDK): it counts its connects and
    refuses any attribute set on it from outside once it is made."""

    def __init__(self):
        super().__init__()
        self.connects = 0
        self.cleanups = 0
        self._sealed = True

    def __setattr__(self, key, value):
        if getattr(self, "_sealed", False) and key not in ("connects", "cleanups"):
            raise AttributeError(f"the host's server takes no {key!r}")
        super().__setattr__(key, value)

    @property
    def name(self):
        return "agenda"

    async def connect(self):
        self.connects += 1

    async def cleanup(self):
        self.cleanups += 1

    async def list_tools(self, run_context=None, agent=None):
        return [MCPTool(name="slots", description="Free slots.", inputSchema={"type": "object", "properties": {}})]

    async def call_tool(self, tool_name, arguments, meta=None):
        return CallToolResult(content=[TextContent(type="text", text="amanhã às 9h")])

    async def list_prompts(self):
        raise NotImplementedError

    async def get_prompt(self, name, arguments=None):
        raise NotImplementedError


async def test_a_hosts_own_server_connects_once_and_is_left_as_it_was(caplog):
    server = Agenda()
    before = dict(vars(server))
    net = network(server, call_tool("slots", {}), say("Amanhã às 9h."), *[say("ok")] * 4)
    caplog.set_level(logging.WARNING)
    try:
        assert await net.run([]) == "Amanhã às 9h."
        assert "amanhã às 9h" in shown(net.triage.model, 1)[0]
        for _ in range(3):
            assert await net.run([]) == "ok"
        assert server.connects == 1 and server.cleanups == 0
        assert not [r for r in caplog.records if r.levelno >= logging.WARNING]
    finally:
        await net.cleanup_mcp()
    assert server.cleanups == 1
    assert {k: v for k, v in vars(server).items() if k not in ("connects", "cleanups")} == {
        k: v for k, v in before.items() if k not in ("connects", "cleanups")}
    await net.run([])  # connected again after the clean-up, once
    await net.cleanup_mcp()
    assert (server.connects, server.cleanups) == (2, 2) and corvexa.mcp._host_keepers == {}


async def streamed_answer(net, hooks):
    frames = [f async for f in net.run_streamed([], hooks=hooks)]
    assert [f.type for f in frames][-1] == "done"
    return frames[-1].payload["response"]


@pytest.mark.parametrize("options", [(), ("--sidecar",)], ids=["alone", "with-sidecar"])
async def test_a_server_killed_under_concurrent_turns_fails_none_of_them(caplog, options):
    server = echo_server("agenda", *options)
    turns = 12
    killed = []

    class KillOnFirstStart(RunHooks):
        async def on_agent_start(self, context, agent):
            if not killed:
                killed.append(int(shown_pid))
                os.kill(killed[0], 9)
                assert gone(killed[0])  # the loop learns of it only as the turns list their tools

    net = network(server, call_tool("pid", {}), say("pronto"), *[say(f"ok {n}") for n in range(turns)],
                  *[say("de novo")] * 2)
    model = net.triage.model
    try:
        assert await net.run([]) == "pronto"
        (shown_pid,) = shown(model, 1)
        caplog.set_level(logging.WARNING, "corvexa.mcp")
        answers = await asyncio.gather(*[streamed_answer(net, KillOnFirstStart()) if n % 2 else
                                         net.run([], hooks=KillOnFirstStart()) for n in range(turns)])
        assert sorted(answers) == sorted(f"ok {n}" for n in range(turns))
        assert gone(killed[0])
        for _ in range(100):  # the session notices the end of its stream
            if corvexa.mcp._servers_to_reconnect([server]):
                break
            await asyncio.sleep(0.01)
        assert await net.run([]) == "de novo"  # the next turn connects again
        assert any("closed its connection" in r.getMessage() for r in caplog.records)
    finally:
        await net.cleanup_mcp()


def child_processes():
    """This process's children, zombies included. Read from each process's own parent field: the
    per-thread lists of children vanish with their thread, and a child moves to another thread's
    list when the thread that started it ends."""
    me = str(os.getpid())
    found = set()
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/stat", encoding="ascii", errors="replace") as stat:
                parent = stat.read().rpartition(")")[2].split()[1]
        except (FileNotFoundError, ProcessLookupError, IndexError):
            continue  # ended and reaped while being read
        if parent == me:
            found.add(pid)
    return found


def test_a_first_connection_cut_within_milliseconds_leaves_nothing_behind():
    before = child_processes()
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        for n in range(8):  # cut before, while and after the process starts
            net = network(echo_server(), say("ok"))

            async def cut():
                with pytest.raises(asyncio.TimeoutError):
                    await asyncio.wait_for(net.run([]), 0.0005 + n * 0.0025)
                assert net._mcp_connected is False

            asyncio.run(cut())  # one loop per request, ended right after the cut
            gc.collect()
            assert child_processes() == before
    assert [str(w.message) for w in seen] == []


async def test_a_cut_turn_keeps_a_connection_other_turns_still_wait_for(mcp_calls):  # noqa: F811
    server = echo_server()
    net = network(server, say("ok"))
    try:
        waiting = asyncio.create_task(net.run([]))
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(net.run([]), 0.005)
        assert await waiting == "ok" and mcp_calls == ["connect_mcp_servers"]
    finally:
        await net.cleanup_mcp()


@pytest.fixture
def quick_close(monkeypatch):
    """The transport's grace for a server to leave after its input closed, shortened: a server
    still starting does not read its input (it is then ended), and the tests close many."""
    import mcp.client.stdio

    monkeypatch.setattr(mcp.client.stdio, "PROCESS_TERMINATION_TIMEOUT", 0.2)


def slow_pair(gate):
    """Two servers for one agent: "uno" starts at once, "dos" only once the file `gate` exists."""
    return instantiate_mcp_servers([
        MCPServerSpec(name=label, agents=["triage"], params={
            "command": sys.executable, "args": ["-m", "tests.support.mcp_echo_server", label, *extra], "cwd": REPO})
        for label, extra in (("uno", []), ("dos", ["--wait-for", str(gate)]))])


def pair_network(servers, *steps):
    triage = agent("Triage Agent", *steps, mcp_servers=servers, mcp_config={"include_server_in_tool_names": True})
    return AgentNetwork(triage=triage, mcp_runtime=servers)


async def reach(moment, turn, servers, before):
    """Waits until the first connection of `turn` has got to `moment`."""
    await asyncio.sleep(0)  # the turn has started its connection attempt
    for _ in range(4000):
        if (moment == "at once" or (moment == "while both start" and len(child_processes() - before) == 2)
                or (moment == "after one connected" and servers[0].session is not None)):
            return
        assert not turn.done()
        await asyncio.sleep(0.005)
    raise AssertionError(f"the connection never got to {moment!r}")


async def cut_first_connection(net, servers, moment):
    """Cuts a first turn at `moment` of its connection; when the cut reaches the caller, every
    server process the turn started has ended and no task of the connection is left."""
    before = child_processes()
    turn = asyncio.create_task(net.run([]))
    await reach(moment, turn, servers, before)
    turn.cancel()
    with pytest.raises(asyncio.CancelledError):
        await turn
    assert [pid for pid in child_processes() - before if not ended(int(pid))] == []
    assert asyncio.all_tasks() == {asyncio.current_task()}
    assert net._mcp_connected is False and [s.session for s in servers] == [None, None]


@pytest.mark.parametrize("loops", ["one loop", "a loop per request"])
@pytest.mark.parametrize("moment", ["at once", "while both start", "after one connected"])
def test_a_cut_first_connection_to_slow_servers_stays_with_its_turn(tmp_path, moment, loops, quick_close):
    gate = tmp_path / "dos-may-start"
    servers = slow_pair(gate)
    net = pair_network(servers, say("ok"))
    before = child_processes()

    async def steps(run):
        # Neither the clean-up after the cut nor the next turn after a second cut was cut: both
        # end as they would have without the cuts.
        await run(cut_first_connection(net, servers, moment))
        assert await run(net.cleanup_mcp()) is None
        await run(cut_first_connection(net, servers, moment))
        gate.touch()
        assert await run(net.run([])) == "ok"
        assert await run(net.cleanup_mcp()) is None

    if loops == "one loop":
        async def same_loop(coro):
            return await coro

        asyncio.run(steps(same_loop))
    else:
        async def fresh_loop(coro):
            return asyncio.run(coro)

        # Each step in a loop of its own: nothing in `steps` suspends then, so one send runs all.
        with pytest.raises(StopIteration):
            steps(fresh_loop).send(None)
    assert all(gone(int(pid)) for pid in child_processes() - before)


async def test_a_clean_up_during_a_first_connection_ends_it_without_cutting_anyone(tmp_path, quick_close):
    gate = tmp_path / "dos-may-start"
    servers = slow_pair(gate)
    net = pair_network(servers, say("ok"))
    before = child_processes()
    turn = asyncio.create_task(net.run([]))
    await reach("while both start", turn, servers, before)
    assert await net.cleanup_mcp() is None
    with pytest.raises(MCPConnectionError) as info:
        await turn
    assert str(info.value).endswith("was closed while it connected") and info.value.server in ("uno", "dos")
    assert [pid for pid in child_processes() - before if not ended(int(pid))] == []
    gate.touch()
    try:
        assert await net.run([]) == "ok"
    finally:
        await net.cleanup_mcp()


async def test_a_turn_that_joins_a_connection_its_last_waiter_cut_connects_anew(tmp_path, quick_close):
    gate = tmp_path / "dos-may-start"
    servers = slow_pair(gate)
    net = pair_network(servers, say("ok"))
    before = child_processes()
    cut = asyncio.create_task(net.run([]))
    await reach("while both start", cut, servers, before)
    cut.cancel()
    await asyncio.sleep(0)  # the cut turn has ended the attempt and waits for its end
    joined = asyncio.create_task(net.run([]))
    await asyncio.sleep(0)
    gate.touch()
    try:
        assert await joined == "ok"
        with pytest.raises(asyncio.CancelledError):
            await cut
    finally:
        await net.cleanup_mcp()
