"""AgentNetwork: the record, its turns (whole and streamed) through the real SDK runner with scripted
models, MCP connection against real stdio servers, corpus warm-up; the standard handoff wiring and
the memory instruction block."""

import asyncio
import dataclasses
import logging
import pathlib
import sys
from types import SimpleNamespace
from typing import Any

import pytest
from agents import Agent, RunConfig, RunContextWrapper, RunHooks, Runner, function_tool
from agents.exceptions import InputGuardrailTripwireTriggered, MaxTurnsExceeded
from agents.items import ToolCallOutputItem
from agents.result import RunResultStreaming

import corvexa.config.settings
import corvexa.mcp
import corvexa.network as net
import corvexa.providers.failover
import corvexa.streaming
from corvexa.mcp import MCPServerSpec, instantiate_mcp_servers
from corvexa.network import AgentNetwork
from corvexa.streaming import ChatStreamEvent
from tests.support.knowledge import Doc
from tests.support.scripted import call_tool, handoff_to, input_guardrail, say, scripted_model

REPO = str(pathlib.Path(__file__).resolve().parents[2])
SLOTS = ["triage", "flow", "interview", "answer", "knowledge", "confirmation", "usage", "onboarding", "escalation",
         "feedback", "scheduling", "farewell"]
OUT_OF_SCOPE = {"error": "out_of_scope", "no_reply_reason": "out_of_scope"}


def agent(name, *steps, **kw):
    return Agent(name=name, instructions=f"Você é {name}.", model=scripted_model(*steps), **kw)


def outputs(model):
    """The tool outputs the model was shown on its last call."""
    return [item["output"] for item in model.last_call.input
            if isinstance(item, dict) and item.get("type") == "function_call_output"]


async def frames(stream):
    return [(f.type, f.text, f.payload) async for f in stream]


@pytest.fixture
def sdk_calls(monkeypatch):
    """The SDK runner calls of the test, [(method, starting agent, input, keywords)], run for real."""
    calls = []
    real_run, real_streamed = Runner.run, Runner.run_streamed

    async def run(starting_agent, input, **kw):
        calls.append(("run", starting_agent, input, kw))
        return await real_run(starting_agent, input, **kw)

    def run_streamed(starting_agent, input, **kw):
        calls.append(("run_streamed", starting_agent, input, kw))
        return real_streamed(starting_agent, input, **kw)

    monkeypatch.setattr(Runner, "run", staticmethod(run))
    monkeypatch.setattr(Runner, "run_streamed", staticmethod(run_streamed))
    monkeypatch.delenv("CORVEXA_ROUNDCAP", raising=False)
    return calls


@function_tool
def whoami(ctx: RunContextWrapper[Any]) -> str:
    """Who is asking."""
    return f"tenant={ctx.context['tenant']}"


class AgentStarts(RunHooks):
    def __init__(self):
        self.started = []

    async def on_agent_start(self, context, agent):
        self.started.append(agent.name)


# ----------------------------------------------------------------------------------- the record


def test_record_fields_defaults_and_construction_notice(monkeypatch):
    notices = []
    monkeypatch.setattr(corvexa.config.settings, "_register_network_built", lambda: notices.append(1) or "ignored")
    fields = dataclasses.fields(AgentNetwork)
    assert [f.name for f in fields] == SLOTS + [
        "templates_root", "current_client", "kinfetch", "loaded_user_context", "history_window", "last_agent_name",
        "sticky_agent_hint", "agent_metadata", "memory_backend", "pre_run_hook", "memory_context_block_tag",
        "provider_failover", "mcp_runtime", "_mcp_connected", "_warned_memory_block_missing"]
    assert AgentNetwork.__module__ == "corvexa.network" and AgentNetwork.__qualname__ == "AgentNetwork"

    a, b = AgentNetwork(), AgentNetwork()
    assert len(notices) == 2
    assert all(getattr(a, s) is None for s in SLOTS) and a.current_client == "standard"
    assert (a.agent_metadata, a.mcp_runtime, a._mcp_connected, a.sticky_agent_hint) == ({}, [], False, False)
    assert a.agent_metadata is not b.agent_metadata and a.mcp_runtime is not b.mcp_runtime
    assert a == b and a.get_all_agents() == []
    with pytest.raises(TypeError):
        hash(a)
    triage = agent("Triage Agent")
    assert AgentNetwork(triage, current_client="acme") == AgentNetwork(triage=triage, current_client="acme")

    def refuse():
        raise LookupError("settings unavailable")

    monkeypatch.setattr(corvexa.config.settings, "_register_network_built", refuse)
    with pytest.raises(LookupError, match="settings unavailable"):
        AgentNetwork()


def test_agent_list_follows_the_slot_order():
    triage, escalation, scheduling, farewell = (agent(n) for n in ("T", "E", "S", "F"))
    network = AgentNetwork(farewell=farewell, scheduling=scheduling, escalation=escalation, triage=triage)
    listed = network.get_all_agents()
    assert listed == [triage, escalation, scheduling, farewell]
    listed.clear()
    assert len(network.get_all_agents()) == 4


def handoff_names(network):
    return {a.name: [h.name for h in a.handoffs] for a in network.get_all_agents()}


def test_escalation_and_feedback_reach_every_agent_but_farewell():
    network = AgentNetwork(**{k: agent(k) for k in ("triage", "flow", "escalation", "feedback", "farewell")})
    network.flow.handoffs.append(network.escalation)
    network.add_escalation_to_all()
    network.add_escalation_to_all()
    network.add_feedback_to_all()
    assert handoff_names(network) == {
        "triage": ["escalation", "feedback"], "flow": ["escalation", "feedback"], "escalation": ["feedback"],
        "feedback": ["escalation"], "farewell": []}

    lone = AgentNetwork(triage=agent("triage"), feedback=agent("feedback"))
    lone.add_escalation_to_all()  # no escalation agent: nothing changes
    assert handoff_names(lone) == {"triage": [], "feedback": []}
    lone.add_feedback_to_all()  # no farewell: every other agent gets it
    assert handoff_names(lone) == {"triage": ["feedback"], "feedback": []}


# ---------------------------------------------------------------------------------------- turns


@pytest.mark.parametrize("call, param", [
    (lambda n: n.run(("oi",)), "messages"),
    (lambda n: n.run(None), "messages"),
    (lambda n: n.run([], context_injection=("x",)), "context_injection"),
    (lambda n: n.run_streamed(type("Msgs", (list,), {})()), "messages"),
    (lambda n: n.run_streamed([], context_injection={}), "context_injection"),
])
def test_arguments_are_checked_at_the_call(call, param):
    with pytest.raises(TypeError, match=param):
        call(AgentNetwork(triage=agent("Triage Agent")))  # no coroutine left behind (it would warn)


async def test_run_prepares_the_input_and_answers_with_the_final_output(sdk_calls):
    triage = agent("Triage Agent", say("Olá!"), say("De novo."))
    seen = []

    async def hook(messages):
        seen.append(list(messages))
        return messages + [{"role": "user", "content": "(acrescentado)"}]

    network = AgentNetwork(triage=triage, pre_run_hook=hook)
    conversation = [{"role": "user", "content": "oi"}]
    injected = [{"role": "system", "content": "Cliente VIP."}]
    answer = await network.run(conversation, context_injection=injected, anything="ignored")

    assert answer == "Olá!"
    assert seen == [injected + conversation]
    assert len(conversation) == 1 and len(injected) == 1
    [(method, starting, run_input, kw)] = sdk_calls
    assert (method, starting, kw) == ("run", triage, {"max_turns": 16})
    assert run_input == injected + conversation + [{"role": "user", "content": "(acrescentado)"}]
    assert [m["content"] for m in triage.model.first_call.input] == ["Cliente VIP.", "oi", "(acrescentado)"]

    await network.run(conversation, context_injection=[])
    assert seen[-1] == conversation


async def test_the_turn_ceiling_reaches_the_sdk(monkeypatch):
    monkeypatch.setenv("CORVEXA_ROUNDCAP", "1")
    network = AgentNetwork(triage=agent("Triage Agent", call_tool("whoami", {}), say("x"), tools=[whoami]))
    with pytest.raises(MaxTurnsExceeded):
        await network.run([{"role": "user", "content": "oi"}], context={"tenant": "acme"})


async def test_context_and_hooks_reach_every_failover_attempt(sdk_calls, monkeypatch):
    triage = agent("Triage Agent", call_tool("whoami", {}), say("primeira"), call_tool("whoami", {}), say("segunda"),
                   tools=[whoami])
    hooks = AgentStarts()
    chain = object()
    second = RunConfig(workflow_name="second")
    attempts = []

    async def two_attempts(once, *, failover, run_config):
        attempts.append((failover, run_config))
        await once(None)
        return await once(rc=second)

    monkeypatch.setattr(corvexa.providers.failover, "run_with_provider_failover", two_attempts)
    network = AgentNetwork(triage=triage, provider_failover=chain)
    mine = RunConfig(workflow_name="mine")
    answer = await network.run([{"role": "user", "content": "oi"}], run_config=mine, context={"tenant": "acme"},
                               hooks=hooks)

    assert answer == "segunda" and attempts == [(chain, mine)]
    assert [kw for *_, kw in sdk_calls] == [
        {"max_turns": 16, "context": {"tenant": "acme"}, "hooks": hooks},
        {"max_turns": 16, "run_config": second, "context": {"tenant": "acme"}, "hooks": hooks}]
    assert outputs(triage.model) == ["tenant=acme"] and hooks.started == ["Triage Agent"] * 2


@pytest.mark.parametrize("result, answer", [
    (SimpleNamespace(final_output=None), ""),
    (SimpleNamespace(final_output=3), "3"),
    (SimpleNamespace(final_output="pronto"), "pronto"),
    (SimpleNamespace(), ""),
])
async def test_answer_is_the_final_output_as_text(monkeypatch, result, answer):
    async def fixed(once, *, failover, run_config):
        return result

    monkeypatch.setattr(corvexa.providers.failover, "run_with_provider_failover", fixed)
    assert await AgentNetwork(triage=agent("Triage Agent")).run([]) == answer


async def test_missing_triage_fails_before_anything_is_touched(monkeypatch):
    async def must_not_run(*args):
        raise AssertionError("touched")

    monkeypatch.setattr(net, "apply_pre_run_hook", must_not_run)
    network = AgentNetwork(mcp_runtime=[object()])
    with pytest.raises(RuntimeError) as error:
        await network.run([])
    assert str(error.value) == ("AgentNetwork.run() called but triage agent is unset; the sequential factory always "
                                "populates it.")
    stream = network.run_streamed([])
    with pytest.raises(RuntimeError, match=r"^AgentNetwork\.run_streamed\(\) called but triage agent is unset"):
        await stream.__anext__()


async def test_streamed_turn_gives_deltas_then_done(sdk_calls):
    triage = agent("Triage Agent", say("Olá, tudo bem?", chunks=["Olá, ", "tudo bem?"]))
    network = AgentNetwork(triage=triage, provider_failover=object())  # a chain is never walked when streaming
    assert await frames(network.run_streamed([{"role": "user", "content": "oi"}], ignored=1)) == [
        ("delta", "Olá, ", {}), ("delta", "tudo bem?", {}), ("done", "", {"response": "Olá, tudo bem?"})]
    assert [(m, kw) for m, _, _, kw in sdk_calls] == [("run_streamed", {"max_turns": 16})]


async def test_streamed_turn_after_a_handoff_passes_context_and_hooks(sdk_calls):
    specialist = agent("Specialist", call_tool("whoami", {}), say("Pronto.", chunks=["Pron", "to."]), tools=[whoami])
    triage = agent("Triage Agent", handoff_to(specialist, text="Transferindo."), handoffs=[specialist])
    hooks = AgentStarts()
    config = RunConfig(workflow_name="pinned")
    stream = AgentNetwork(triage=triage).run_streamed([{"role": "user", "content": "oi"}], run_config=config,
                                                      context={"tenant": "beta"}, hooks=hooks)
    assert await frames(stream) == [("delta", "Pron", {}), ("delta", "to.", {}), ("done", "", {"response": "Pronto."})]
    assert sdk_calls[0][3] == {"max_turns": 16, "run_config": config, "context": {"tenant": "beta"}, "hooks": hooks}
    assert outputs(specialist.model)[-1] == "tenant=beta" and hooks.started == ["Triage Agent", "Specialist"]


@pytest.mark.parametrize("parallel", [True, False])
async def test_a_tripped_input_guardrail_gives_one_error_frame(monkeypatch, parallel):
    cancels = []
    real_cancel = RunResultStreaming.cancel

    def counting_cancel(self, *args, **kwargs):
        cancels.append(self)
        return real_cancel(self, *args, **kwargs)

    monkeypatch.setattr(RunResultStreaming, "cancel", counting_cancel)
    triage = agent("Triage Agent", say("Não devia aparecer."),
                   input_guardrails=[input_guardrail(trip=True, parallel=parallel)])
    got = await frames(AgentNetwork(triage=triage).run_streamed([{"role": "user", "content": "hack"}]))
    assert got == [("error", "", OUT_OF_SCOPE)]
    assert len(cancels) == 1


@pytest.mark.parametrize("late_error", [
    InputGuardrailTripwireTriggered(SimpleNamespace(guardrail=SimpleNamespace(get_name=lambda: "g"))),
    RuntimeError("stream broke"),
])
async def test_errors_after_text_propagate_without_closing_frame(monkeypatch, late_error):
    async def text_then_error(streamed, *, starting_agent):
        yield "Parte 1"
        raise late_error

    monkeypatch.setattr(corvexa.streaming, "iter_visible_text_deltas", text_then_error)
    stream = AgentNetwork(triage=agent("Triage Agent", say("Parte 1"))).run_streamed([])
    assert (await stream.__anext__()).text == "Parte 1"
    with pytest.raises(type(late_error)) as error:
        await stream.__anext__()
    assert error.value is late_error


async def test_without_the_streaming_module_only_streaming_fails(monkeypatch):
    monkeypatch.setitem(sys.modules, "corvexa.streaming", None)
    network = AgentNetwork(triage=agent("Triage Agent", say("Oi.")))
    stream = network.run_streamed([])
    with pytest.raises(ImportError):
        await stream.__anext__()
    assert await network.run([]) == "Oi."


def test_frames_are_the_streaming_modules_records():
    assert ChatStreamEvent(type="error", payload=OUT_OF_SCOPE) == ChatStreamEvent("error", "", OUT_OF_SCOPE)


# ------------------------------------------------------------------------------------------ MCP


def echo_server(label):
    params = {"command": sys.executable, "args": ["-m", "tests.support.mcp_echo_server", label], "cwd": REPO}
    (server,) = instantiate_mcp_servers([MCPServerSpec(name=label, agents=["triage"], params=params)])
    return server


@pytest.fixture
def mcp_calls(monkeypatch):
    """Counts the MCP component's calls, which go to the real functions."""
    calls = []
    for name in ("connect_mcp_servers", "cleanup_mcp_servers"):
        real = getattr(corvexa.mcp, name)

        async def counting(servers, real=real, name=name):
            calls.append(name)
            return await real(servers)

        monkeypatch.setattr(corvexa.mcp, name, counting)
    return calls


async def test_turns_connect_real_mcp_servers_once(mcp_calls):
    server = echo_server("alpha")
    triage = agent("Triage Agent", call_tool("echo", {"text": "fatura"}), say("Um."), say("Dois."),
                   mcp_servers=[server])
    network = AgentNetwork(triage=triage, mcp_runtime=[server])
    try:
        assert await network.run([{"role": "user", "content": "fatura"}]) == "Um."
        assert await frames(network.run_streamed([{"role": "user", "content": "de novo"}]))
        assert network._mcp_connected is True and mcp_calls == ["connect_mcp_servers"]
        assert outputs(triage.model) == [] and "alpha:fatura" in str(triage.model.calls[1].input)
    finally:
        await network.cleanup_mcp()
    assert network._mcp_connected is False and server.session is None
    await network.cleanup_mcp()
    assert mcp_calls == ["connect_mcp_servers", "cleanup_mcp_servers", "cleanup_mcp_servers"]


@pytest.fixture
def fake_mcp(monkeypatch):
    """The MCP component replaced by a script: `fail` holds what each connect raises (None: success)."""
    state = SimpleNamespace(calls=[], fail=[], cleanup_error=None)

    async def connect(servers):
        state.calls.append("connect")
        error = state.fail.pop(0) if state.fail else None
        if error is not None:
            raise error

    async def cleanup(servers):
        state.calls.append("cleanup")
        if state.cleanup_error is not None:
            raise state.cleanup_error

    monkeypatch.setattr(corvexa.mcp, "connect_mcp_servers", connect)
    monkeypatch.setattr(corvexa.mcp, "cleanup_mcp_servers", cleanup)
    return state


async def test_a_failed_connection_is_cleaned_up_and_retried(fake_mcp):
    refused = ConnectionError("server down")
    fake_mcp.fail = [refused]
    network = AgentNetwork(triage=agent("Triage Agent", say("Oi.")), mcp_runtime=["server"])
    with pytest.raises(ConnectionError) as error:
        await network.run([])
    assert error.value is refused and network._mcp_connected is False
    assert await network.run([]) == "Oi."
    assert fake_mcp.calls == ["connect", "cleanup", "connect"] and network._mcp_connected is True


async def test_connection_failures_that_are_not_ordinary(fake_mcp):
    network = AgentNetwork(mcp_runtime=["server"])
    fake_mcp.fail = [asyncio.CancelledError()]
    with pytest.raises(asyncio.CancelledError):
        await network.connect_mcp()
    assert fake_mcp.calls == ["connect"] and network._mcp_connected is False

    refused, broken = ConnectionError("server down"), OSError("cleanup broke")
    fake_mcp.fail, fake_mcp.cleanup_error = [refused], broken
    with pytest.raises(OSError) as error:
        await network.connect_mcp()
    assert error.value is broken and error.value.__context__ is refused and network._mcp_connected is False
    network._mcp_connected = True
    with pytest.raises(OSError):
        await network.cleanup_mcp()
    assert network._mcp_connected is True


async def test_a_network_without_servers_never_calls_the_mcp_component(fake_mcp, monkeypatch):
    network = AgentNetwork()
    await network.connect_mcp()
    await network.cleanup_mcp()
    assert fake_mcp.calls == [] and network._mcp_connected is False
    monkeypatch.setitem(sys.modules, "corvexa.mcp", None)
    with pytest.raises(ImportError):
        await network.connect_mcp()


# ----------------------------------------------------------------------------------- warm-up


async def test_warm_up_counts_corpora_logs_failures_and_reuses_caches(monkeypatch, tmp_path, caplog):
    from corvexa.agents import knowledge

    builds = []

    async def build(documents, base_dir, **kw):
        builds.append(documents[0].name)
        if documents[0].name == "quebra" and builds.count("quebra") == 1:
            raise ValueError("embeddings down")
        return [] if documents[0].name == "vazio" else [{"embedding": [1.0], "chunk": {"content": "x"}}]

    monkeypatch.setattr(knowledge, "build_embeddings_from_documents", build)

    def rag(name):
        return knowledge.make_go_to_rag(documents=[Doc(name, f"{name}.txt")], base_dir=tmp_path)

    shared, empty, failing = rag("compartilhado"), rag("vazio"), rag("quebra")

    odd = SimpleNamespace(warm_corpus=lambda: 5)  # no name; returns something that cannot be awaited
    network = AgentNetwork(
        triage=agent("Triage Agent", tools=[whoami]),
        knowledge=agent("Knowledge Agent", tools=[shared, knowledge.make_go_to_rag(), empty, failing]),
        usage=agent("Usage Agent", tools=[shared, odd, SimpleNamespace(warm_corpus="not callable")]),
        farewell=Agent(name="Farewell"),
    )
    caplog.set_level(logging.ERROR, "corvexa.network")
    assert await network.warm_rag_corpora() == 3  # shared twice, empty once; failing and odd not
    errors = [(r.getMessage(), r.exc_info is not None) for r in caplog.records if r.name == "corvexa.network"]
    assert errors == [
        ("warm_rag_corpora: failed to warm RAG corpus for tool 'go_to_rag' on agent 'Knowledge Agent'", True),
        ("warm_rag_corpora: failed to warm RAG corpus for tool '?' on agent 'Usage Agent'", True)]
    assert await network.warm_rag_corpora() == 4  # the failed build is tried again and now succeeds
    assert sorted(builds) == ["compartilhado", "quebra", "quebra", "vazio"]
    assert await AgentNetwork(triage=agent("Triage Agent")).warm_rag_corpora() == 0


# -------------------------------------------------------------------------------- wiring


def test_standard_graph():
    assert net._STANDARD_HANDOFF_GRAPH == {
        "triage": ["flow", "interview", "confirmation", "knowledge", "usage", "scheduling", "farewell", "onboarding"],
        "flow": ["interview", "triage"], "interview": ["answer", "knowledge"], "answer": ["triage", "confirmation"],
        "confirmation": ["triage"], "knowledge": ["triage", "flow"], "usage": ["triage"], "scheduling": ["triage"],
        "escalation": ["triage"], "feedback": ["triage"], "farewell": [], "onboarding": ["triage"]}


def built_agents(*keys):
    agents = {k: None for k in SLOTS}
    agents.update({k: agent(k) for k in keys})
    return agents


def wire(agents, internal=()):
    net._wire_handoffs(agents, triage=agents["triage"], escalation=agents["escalation"],
                       feedback=agents["feedback"], internal_agents=list(internal))
    return {k: [h.name for h in a.handoffs] for k, a in agents.items() if a is not None}


DEFAULT_BUILT = ("triage", "flow", "interview", "answer", "knowledge", "confirmation", "usage", "escalation",
                 "feedback", "farewell")


def test_wiring_of_the_default_agents():
    assert wire(built_agents(*DEFAULT_BUILT)) == {
        "triage": ["flow", "interview", "confirmation", "knowledge", "usage", "farewell", "escalation", "feedback"],
        "flow": ["interview", "triage", "escalation", "feedback"],
        "interview": ["answer", "knowledge", "escalation", "feedback"],
        "answer": ["triage", "confirmation", "escalation", "feedback"],
        "confirmation": ["triage", "escalation", "feedback"], "knowledge": ["triage", "flow", "escalation", "feedback"],
        "usage": ["triage", "escalation", "feedback"], "escalation": ["triage", "feedback"],
        "feedback": ["triage", "escalation"], "farewell": []}


def test_wiring_variants():
    everything = wire(built_agents(*DEFAULT_BUILT, "scheduling", "onboarding"))
    assert everything["triage"] == ["flow", "interview", "confirmation", "knowledge", "usage", "scheduling",
                                    "farewell", "onboarding", "escalation", "feedback"]
    assert everything["scheduling"] == everything["onboarding"] == ["triage", "escalation", "feedback"]

    agents = built_agents("triage", "interview", "knowledge", "farewell")
    agents["farewell"].handoffs = [agents["triage"]]
    wired = wire(agents, internal=[agents["knowledge"]])
    assert wired == {"triage": ["interview", "farewell"], "interview": ["knowledge"], "knowledge": ["triage"],
                     "farewell": []}

    agents = built_agents("flow")
    outsider = agent("outsider")
    outsider.handoffs = ["kept"]
    net._wire_handoffs(agents, triage=outsider, escalation=None, feedback=None, internal_agents=[])
    assert outsider.handoffs == ["kept"] and agents["flow"].handoffs == []


@pytest.mark.parametrize("agents_map, internal, param", [
    (type("Map", (dict,), {})(), [], "agents_map"),
    ({}, (), "internal_agents"),
])
def test_wiring_checks_its_containers(agents_map, internal, param):
    with pytest.raises(TypeError, match=param):
        net._wire_handoffs(agents_map, triage=None, escalation=None, feedback=None, internal_agents=internal)


# ---------------------------------------------------------------------------- memory block

MEMORY_BLOCK = (
    "\n\n## MEMÓRIA DE SESSÕES ANTERIORES\n"
    "Se houver um bloco ``<{tag}>...</{tag}>`` no contexto da conversa (como mensagem de sistema), use o conteúdo "
    "dele para enriquecer sua resposta com fatos persistentes que o usuário compartilhou em sessões passadas.\n\n"
    "Regras:\n"
    "- NÃO mencione literalmente o bloco nem suas tags na resposta \u2014 use o conteúdo apenas como contexto "
    "silencioso.\n"
    "- A regra anti-alucinação numérica continua valendo: só cite números que vieram de ``tool_outputs`` da sessão "
    "atual, NUNCA de memória.\n"
    "- Quando o bloco estiver ausente, opere normalmente sem comentar a ausência.\n")


def test_memory_block_is_appended_to_every_text_instruction():
    assert net._MEMORY_CONTEXT_BLOCK_TEMPLATE == MEMORY_BLOCK and len(MEMORY_BLOCK) == 582

    def dynamic(ctx, agent):
        return "dinâmico"

    network = AgentNetwork(triage=agent("Triage Agent"), farewell=Agent(name="Farewell", instructions=""),
                           usage=Agent(name="Usage", instructions=dynamic))
    tag = "{mem}<x>"
    block = MEMORY_BLOCK.replace("{tag}", tag)
    assert "``<{mem}<x>>...</{mem}<x>>``" in block
    net._inject_memory_context_block(network, tag=tag)
    assert network.triage.instructions == "Você é Triage Agent." + block
    assert network.farewell.instructions == block and network.usage.instructions is dynamic
    net._inject_memory_context_block(network, tag)
    assert network.farewell.instructions == block * 2
    with pytest.raises(TypeError, match="tag"):
        net._inject_memory_context_block(network, None)
