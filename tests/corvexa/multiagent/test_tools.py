"""The call-agent tool: an agent asks another agent of its network mid-turn, in real SDK runs with
scripted models. The sub-agent runs through corvexa.multiagent.invoke (a small stand-in with the
same call shape is installed where that module is not built)."""

import importlib
import json
import sys
import types

import pytest
from agents import Agent, FunctionTool, Runner, function_tool
from agents.items import ToolCallOutputItem
from pydantic import BaseModel

from corvexa.multiagent.tools import CALL_AGENT_TOOL_NAME, build_call_agent_tool
from tests.support.scripted import call_tool, say, scripted_model


def _install_stand_ins():
    try:
        importlib.import_module("corvexa.multiagent.invoke")
        importlib.import_module("corvexa.multiagent.state")
        return
    except ImportError:
        pass

    class MultiAgentState:
        def __init__(self):
            self.agent_calls = {}
            self.parent_call_id = None

    async def invoke_agent(agent, payload, *, parent_state, network, roundcap=None):
        result = await Runner.run(agent, [{"role": "user", "content": json.dumps(payload)}])
        parent_state.agent_calls[agent.name] = result.final_output
        return result.final_output

    state = types.ModuleType("corvexa.multiagent.state")
    state.MultiAgentState = MultiAgentState
    invoke = types.ModuleType("corvexa.multiagent.invoke")
    invoke.invoke_agent = invoke_agent
    sys.modules.setdefault("corvexa.multiagent.state", state)
    sys.modules.setdefault("corvexa.multiagent.invoke", invoke)


_install_stand_ins()


class Net:
    """The network surface the tool uses: agent slots, get_all_agents and the metadata registry."""

    def __init__(self, **agents):
        self.agent_metadata = {}
        for key in ("triage", "knowledge", "escalation"):
            setattr(self, key, agents.get(key))

    def get_all_agents(self):
        return [a for a in (self.triage, self.knowledge, self.escalation) if a]


def tool_outputs(result):
    return [item.output for item in result.new_items if isinstance(item, ToolCallOutputItem)]


def test_tool_shape_matches_function_tool():
    def call_agent(agent_name: str, request: str) -> str:
        """Consulta outro agente.

        Args:
            agent_name: Nome do agente a consultar (por exemplo "Knowledge Agent") ou a sua chave ("knowledge").
            request: O pedido ao agente, com todo o contexto de que ele precisa para responder.
        """
        return ""

    net = Net(triage=Agent(name="Triage Agent"), knowledge=Agent(name="Knowledge Agent"))
    tool = build_call_agent_tool(net, "triage")
    assert isinstance(tool, FunctionTool) and tool.name == CALL_AGENT_TOOL_NAME == "call_agent"
    assert tool.params_json_schema == function_tool(call_agent).params_json_schema
    assert tool.description.endswith("Agentes disponíveis: Knowledge Agent.")
    with pytest.raises(TypeError, match="agent_key"):
        build_call_agent_tool(net, None)


@pytest.mark.parametrize("named", ["Knowledge Agent", "knowledge"])
async def test_an_agent_asks_another_and_gets_its_answer(named):
    knowledge = Agent(name="Knowledge Agent", instructions="x", model=scripted_model(say("Tarifa: R$ 0,80/kWh")))
    triage_model = scripted_model(
        call_tool("call_agent", {"agent_name": named, "request": "Qual a tarifa?"}), say("A tarifa é R$ 0,80/kWh.")
    )
    triage = Agent(name="Triage Agent", instructions="x", model=triage_model)
    net = Net(triage=triage, knowledge=knowledge)
    triage.tools = [build_call_agent_tool(net, "triage")]
    result = await Runner.run(triage, "tarifa?")
    assert tool_outputs(result) == ["Tarifa: R$ 0,80/kWh"]
    assert result.final_output == "A tarifa é R$ 0,80/kWh."


async def test_an_agent_already_in_the_chain_is_refused():
    knowledge_model = scripted_model(
        call_tool("call_agent", {"agent_name": "triage", "request": "De volta?"}), say("Respondo sozinho.")
    )
    knowledge = Agent(name="Knowledge Agent", instructions="x", model=knowledge_model)
    triage = Agent(name="Triage Agent", instructions="x", model=scripted_model(
        call_tool("call_agent", {"agent_name": "Knowledge Agent", "request": "Ajuda"}),
        call_tool("call_agent", {"agent_name": "Triage Agent", "request": "Eu mesmo"}),
        say("fim"),
    ))
    net = Net(triage=triage, knowledge=knowledge)
    triage.tools = [build_call_agent_tool(net, "triage")]
    knowledge.tools = [build_call_agent_tool(net, "knowledge")]
    result = await Runner.run(triage, "oi")
    inner, own = tool_outputs(result)
    assert inner == "Respondo sozinho."
    assert own.startswith("❌ O agente Triage Agent já participa desta cadeia")


async def test_unknown_agent_is_answered_not_raised():
    triage = Agent(name="Triage Agent", instructions="x", model=scripted_model(
        call_tool("call_agent", {"agent_name": "Billing Agent", "request": "x"}), say("ok")))
    net = Net(triage=triage)
    triage.tools = [build_call_agent_tool(net, "triage")]
    result = await Runner.run(triage, "oi")
    assert tool_outputs(result) == ["❌ Agente desconhecido nesta rede: Billing Agent."]


class Verdict(BaseModel):
    approve: bool
    reason: str


async def test_structured_answers_come_back_as_json(monkeypatch):
    calls = []

    async def invoke_agent(agent, payload, *, parent_state, network, roundcap=None):
        calls.append((agent.name, payload, type(parent_state).__name__, network))
        return Verdict(approve=True, reason="dentro do limite")

    monkeypatch.setattr(sys.modules["corvexa.multiagent.invoke"], "invoke_agent", invoke_agent)
    triage = Agent(name="Triage Agent", instructions="x", model=scripted_model(
        call_tool("call_agent", {"agent_name": "escalation", "request": "Aprova?"}), say("ok")))
    net = Net(triage=triage, escalation=Agent(name="Escalation Agent"))
    triage.tools = [build_call_agent_tool(net, "triage")]
    result = await Runner.run(triage, "oi")
    assert json.loads(tool_outputs(result)[0]) == {"approve": True, "reason": "dentro do limite"}
    assert calls == [("Escalation Agent", {"request": "Aprova?"}, "MultiAgentState", net)]
