import logging

import pytest
from agents import Agent, Runner

from corvexa import agents as agent_component
from corvexa.config import RECOMMENDED_PROMPT_PREFIX
from corvexa.prompts import get_knowledge_prompt
from tests.support.knowledge import Doc, knowledge, rag_backend  # noqa: F401
from tests.support.scripted import call_tool, say, scripted_model

LOGGER = "corvexa.agents.knowledge"
SUFFIX = ("\n\nIMPORTANTE: Após fornecer sua resposta, transfira IMEDIATAMENTE para o triage_agent. Você só pode dar "
          "UMA resposta antes de transferir.")


@pytest.fixture
def recorded(knowledge, monkeypatch):
    """Records the calls of the prompt getter and of the tool factory."""
    calls = {"prompt": [], "tool": []}
    real_prompt, real_tool = knowledge.get_knowledge_prompt, knowledge.make_go_to_rag

    def prompt(**kwargs):
        calls["prompt"].append(kwargs)
        return real_prompt(**kwargs)

    def tool(**kwargs):
        calls["tool"].append(kwargs)
        return real_tool(**kwargs)

    monkeypatch.setattr(knowledge, "get_knowledge_prompt", prompt)
    monkeypatch.setattr(knowledge, "make_go_to_rag", tool)
    return calls


def test_package_exports():
    assert agent_component.create_knowledge_agent is knowledge_module().create_knowledge_agent
    assert agent_component.KnowledgeAgent is Agent
    assert "create_knowledge_agent" in agent_component.__all__ and "KnowledgeAgent" in agent_component.__all__


def knowledge_module():
    from corvexa.agents import knowledge as k

    return k


def test_defaults(knowledge, recorded, caplog):
    caplog.set_level(logging.INFO, LOGGER)
    agent = knowledge.create_knowledge_agent()
    assert isinstance(agent, Agent) and agent.name == "Knowledge Agent"
    assert agent.tools == [] and agent.handoffs == [] and agent.input_guardrails == []
    assert agent.handoff_description == ("Agente voltado a recuperar informações quando é preciso descobrir ou "
                                         "contextualizar algo novo.")
    assert recorded["prompt"] == [{"knowledge_about": "", "knowledge_template": "", "knowledge_format": "",
                                   "knowledge_instructions": "", "has_rag": False}]
    assert agent.instructions == RECOMMENDED_PROMPT_PREFIX + " " + get_knowledge_prompt()
    assert agent.model is None or agent.model == Agent(name="x").model
    [warning] = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    assert warning.startswith("Knowledge agent 'Knowledge Agent' built WITHOUT the go_to_rag tool")
    assert any(r.getMessage() == "Created agent: name=Knowledge Agent, tools=0, handoffs=0" for r in caplog.records
               if r.name == LOGGER)


def test_archive_wins_over_documents_and_tools_follow(knowledge, recorded, caplog, tmp_path):
    caplog.set_level(logging.INFO, LOGGER)
    t1, t2 = object(), object()
    extra = [t1, t2]
    agent = knowledge.create_knowledge_agent(embeddings_path="c.npz", documents=[Doc("a", "a.txt")],
                                             documents_base_dir=tmp_path, tools=extra, rag_max_results=5.9,
                                             rag_similarity_threshold=1, knowledge_about="Sobre",
                                             data_sources_description="CRM")
    assert [t.name if hasattr(t, "name") else t for t in agent.tools] == ["go_to_rag", t1, t2]
    assert extra == [t1, t2]
    [call] = recorded["tool"]
    assert call == {"override_client": None, "override_model": None, "embeddings_path": "c.npz", "top_k": 5,
                    "min_similarity": 1.0, "documents": None, "base_dir": None}
    assert type(call["min_similarity"]) is float
    assert recorded["prompt"][0]["has_rag"] is True
    assert recorded["prompt"][0]["knowledge_about"] == "Sobre\n\nFontes de dados estruturados disponíveis:\nCRM"
    assert agent.handoff_description.startswith("Agente voltado a pesquisar documentos e consultar dados estruturados")
    assert "Created agent: name=Knowledge Agent, tools=3, handoffs=0" in caplog.text


@pytest.mark.parametrize("kwargs, has_rag", [
    ({"documents": [Doc("a", "a.txt")]}, False),
    ({"documents": [], "documents_base_dir": "."}, False),
    ({"include_rag_tool": 0, "embeddings_path": "c.npz"}, True),
    ({"include_rag_tool": [], "documents": [Doc("a", "a.txt")], "documents_base_dir": "."}, True),
])
def test_no_tool_cases(knowledge, recorded, caplog, kwargs, has_rag):
    agent = knowledge.create_knowledge_agent(**kwargs)
    assert agent.tools == [] and recorded["tool"] == []
    assert recorded["prompt"][0]["has_rag"] is has_rag
    warned = "WITHOUT the go_to_rag tool" in caplog.text
    assert warned is (not has_rag)


def test_documents_tool_and_instructions(knowledge, recorded, tmp_path):
    handoffs = [Agent(name="triage_agent")]
    agent = knowledge.create_knowledge_agent(documents=[Doc("a", "a.txt")], documents_base_dir=tmp_path,
                                             custom_instructions="Só isto.", data_sources_description="CRM",
                                             style_instructions="\n\nEstilo.", single_reply="sim", model="m-x",
                                             handoffs=handoffs, name="KB", rag_override_model="r")
    assert recorded["prompt"] == []
    assert recorded["tool"][0]["documents"] == [Doc("a", "a.txt")] and recorded["tool"][0]["base_dir"] == tmp_path
    assert agent.instructions == RECOMMENDED_PROMPT_PREFIX + " Só isto.\n\nEstilo." + SUFFIX
    assert agent.model == "m-x" and agent.handoffs is handoffs and agent.name == "KB"
    assert knowledge.create_knowledge_agent(custom_instructions="", model="").model is None


@pytest.mark.parametrize("kwargs, name, expected", [
    ({"knowledge_about": None}, "knowledge_about", "expected str, got NoneType"),
    ({"rag_max_results": "5"}, "rag_max_results", "expected int, got str"),
    ({"rag_similarity_threshold": "0.5"}, "rag_similarity_threshold", "expected float, got str"),
    ({"tools": ()}, "tools", "expected list, got tuple"),
    ({"name": type("S", (str,), {})("x")}, "name", "Subclasses of built-in types are not accepted"),
    ({"rag_override_model": 3}, "rag_override_model", "expected str, got int"),
])
def test_type_errors(knowledge, recorded, kwargs, name, expected):
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type") as info:
        knowledge.create_knowledge_agent(**kwargs)
    assert expected in str(info.value)
    assert recorded == {"prompt": [], "tool": []}


def test_knowledge_prompt():
    with_rag = get_knowledge_prompt(knowledge_about="Planos de saúde", knowledge_template="T", knowledge_format="F",
                                    knowledge_instructions="I", has_rag=True)
    without = get_knowledge_prompt()
    assert "Planos de saúde" in with_rag and "go_to_rag" in with_rag and "go_to_rag" not in without
    assert all(part in with_rag for part in ("\nT\n", "\nF\n", "\nI\n"))
    with pytest.raises(TypeError):
        get_knowledge_prompt(knowledge_about=None)


async def test_a_turn_answers_through_go_to_rag(knowledge, rag_backend, tmp_path):
    (tmp_path / "faq.txt").write_text("Pagamento por boleto ou pix.\n\nEntrega em 5 dias.", encoding="utf-8")
    rag_backend.chat.add_text("Você pode pagar por boleto ou pix.")
    model = scripted_model(call_tool("go_to_rag", {"question": "Como pago?"}), say("Pague por boleto ou pix."))
    agent = knowledge.create_knowledge_agent(documents=[Doc("FAQ", "faq.txt")], documents_base_dir=tmp_path,
                                             model=model, rag_max_results=1)
    assert await agent.tools[0].warm_corpus() is not None
    result = await Runner.run(agent, "Como pago?", max_turns=3)
    assert result.final_output == "Pague por boleto ou pix."
    [output] = [item.output for item in result.new_items if item.type == "tool_call_output_item"]
    assert output["answer"] == "Você pode pagar por boleto ou pix."
    assert output["sources"] == ["FAQ"] and output["context"].startswith("Documento: FAQ\nConteúdo: ")
    assert len(rag_backend.embeddings.requests) == 2  # the corpus once, the question once
