"""Agent output models: real pydantic models, Portuguese schema texts, bounds, topic labels."""

import inspect
import json

import pydantic
import pytest
from agents import AgentOutputSchema
from agents.exceptions import UserError

from corvexa.models import outputs
from corvexa.models.outputs import (
    AnswerOutput,
    FlowOutput,
    FlowTopic,
    GuardrailValidationOutput,
    InterviewOutput,
    KnowledgeToolResult,
)

MODELS = [FlowOutput, InterviewOutput, KnowledgeToolResult, GuardrailValidationOutput, AnswerOutput]


def test_models_are_real_pydantic_models_of_this_module():
    assert outputs.__doc__ == "Output models for Corvexa agents."
    for model in MODELS:
        assert issubclass(model, pydantic.BaseModel) and model.__bases__ == (pydantic.BaseModel,)
        assert (model.__module__, model.__qualname__) == ("corvexa.models.outputs", model.__name__)
    assert issubclass(FlowTopic, str) and FlowTopic.__module__ == "corvexa.models.outputs"


@pytest.mark.parametrize(
    ("model", "doc", "fields"),
    [
        (
            FlowOutput,
            "Output model for the Flow Agent.",
            {
                "topic": "O tópico identificado para o fluxo de atendimento.",
                "confidence": "Nível de confiança na classificação do tópico (0-1).",
                "reasoning": "Explicação do raciocínio para a classificação.",
            },
        ),
        (
            InterviewOutput,
            "Output model for the Interview Agent.",
            {
                "topic": "O tópico sendo entrevistado.",
                "questions_asked": "Lista de perguntas já realizadas.",
                "answers_collected": "Respostas coletadas do usuário.",
                "is_complete": "Se a entrevista foi completada.",
                "missing_info": "Informações ainda faltando.",
            },
        ),
        (
            KnowledgeToolResult,
            "Output model for Knowledge Agent RAG tool.",
            {
                "answer": "Resposta sintetizada usando o contexto recuperado.",
                "context": "Trechos dos documentos utilizados para resposta.",
                "sources": "Documentos consultados.",
                "confidence": "Confiança média estimada a partir da similaridade dos trechos.",
            },
        ),
        (
            GuardrailValidationOutput,
            "Output model for guardrail validation.",
            {
                "is_in_scope": "Se a mensagem está dentro do escopo do agente.",
                "reasoning": "Explicação do raciocínio para a decisão.",
            },
        ),
        (
            AnswerOutput,
            "Output model for the Answer Agent.",
            {
                "response": "Resposta final sintetizada para o usuário.",
                "sources_used": "Fontes utilizadas para compor a resposta.",
                "follow_up_needed": "Se é necessário acompanhamento adicional.",
                "follow_up_reason": "Razão para o acompanhamento, se necessário.",
            },
        ),
    ],
)
def test_schema_carries_docs_and_portuguese_descriptions_in_order(model, doc, fields):
    schema = model.model_json_schema()
    assert schema["description"] == doc
    assert {k: v["description"] for k, v in schema["properties"].items()} == fields
    assert list(schema["properties"]) == list(fields)


def test_flow_output_validation_and_bounds():
    out = FlowOutput.model_validate({"topic": "generic"})
    assert (out.topic, out.confidence, out.reasoning) == (FlowTopic.GENERIC, 0.0, "")
    assert out.topic == "generic"
    assert json.loads(out.model_dump_json())["topic"] == "generic"
    for ok in (0.0, 1.0):
        assert FlowOutput(topic=FlowTopic.CUSTOM, confidence=ok).confidence == ok
    for bad in (-0.001, 1.001):
        with pytest.raises(pydantic.ValidationError):
            FlowOutput(topic="custom", confidence=bad)
    with pytest.raises(pydantic.ValidationError):
        FlowOutput(topic="other")
    assert KnowledgeToolResult(answer="a", context="c", confidence=1.5).confidence == 1.5
    assert KnowledgeToolResult(answer="a", context="c", confidence=-2.0).confidence == -2.0


@pytest.mark.parametrize(
    ("label", "member"),
    [
        ("generic", FlowTopic.GENERIC),
        ("Generic", FlowTopic.GENERIC),
        ("GENERIC", FlowTopic.GENERIC),
        ("custom", FlowTopic.CUSTOM),
        ("", FlowTopic.CUSTOM),
        (" generic", FlowTopic.CUSTOM),
        ("generic ", FlowTopic.CUSTOM),
        ("gene-ric", FlowTopic.CUSTOM),
        ("anything else", FlowTopic.CUSTOM),
    ],
)
def test_from_label(label, member):
    assert FlowTopic.from_label(label) is member


def test_from_label_refuses_non_text():
    assert FlowTopic.from_label.__doc__ == "Create a topic from a label string."
    assert str(inspect.signature(FlowTopic.from_label)) == "(label)"
    with pytest.raises(TypeError, match="label"):
        FlowTopic.from_label(None)


def test_defaults_are_not_shared():
    a, b = InterviewOutput(topic="x"), InterviewOutput(topic="y")
    a.questions_asked.append("q")
    a.answers_collected["k"] = "v"
    a.missing_info.append("m")
    assert (b.questions_asked, b.answers_collected, b.missing_info) == ([], {}, [])
    assert AnswerOutput(response="r").model_dump() == {
        "response": "r",
        "sources_used": [],
        "follow_up_needed": False,
        "follow_up_reason": None,
    }


def test_required_fields_and_dump_order():
    with pytest.raises(pydantic.ValidationError):
        GuardrailValidationOutput(is_in_scope=True)
    with pytest.raises(pydantic.ValidationError):
        KnowledgeToolResult(answer="a")
    dump = KnowledgeToolResult(answer="a", context="c", sources=["doc.md"], confidence=0.5).model_dump()
    assert list(dump) == ["answer", "context", "sources", "confidence"]


def test_interview_output_works_as_a_non_strict_agent_output():
    # Its open mapping has no strict schema form; agents must use the non-strict wrapper.
    with pytest.raises(UserError):
        AgentOutputSchema(InterviewOutput)
    schema = AgentOutputSchema(InterviewOutput, strict_json_schema=False)
    assert schema.json_schema()["properties"]["answers_collected"]["description"] == "Respostas coletadas do usuário."
    parsed = schema.validate_json('{"topic": "plano", "answers_collected": {"idade": 40, "cidade": "Recife"}}')
    assert isinstance(parsed, InterviewOutput)
    assert parsed.answers_collected == {"idade": 40, "cidade": "Recife"}
    assert parsed.is_complete is False
