import asyncio
import json
import logging
import random
from types import SimpleNamespace

import pytest

from tests.support.knowledge import Doc, knowledge, rag_backend  # noqa: F401
from tests.support.openai_server import embeddings_reply

LOGGER = "corvexa.agents.knowledge"
NO_ROWS = "Não consegui encontrar informações relevantes nos documentos para responder sua pergunta."
FALLBACK = ("Encontrei trechos relevantes, mas não consegui sintetizar uma resposta a partir deles. Use o contexto "
            "abaixo para responder manualmente.")


def logs(caplog, level=logging.ERROR):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelno >= level]


async def ask(tool, question):
    out = await tool.on_invoke_tool(None, json.dumps({"question": question}))
    return out


@pytest.fixture
def docs(tmp_path):
    (tmp_path / "pagamento.txt").write_text("Pagamento por boleto.\n\nPagamento por pix.", encoding="utf-8")
    (tmp_path / "entrega.txt").write_text("Entrega em 5 dias.", encoding="utf-8")
    return [Doc("Pagamento", "pagamento.txt"), Doc("Entrega", "entrega.txt")], tmp_path


@pytest.fixture
def builds(knowledge, monkeypatch):
    """Counts the corpus builds of the tools."""
    calls = []
    real = knowledge.build_embeddings_from_documents

    def counting(*args, **kwargs):
        calls.append((args, kwargs))
        return real(*args, **kwargs)

    monkeypatch.setattr(knowledge, "build_embeddings_from_documents", counting)
    return calls


def test_tool_as_the_model_sees_it(knowledge):
    tool = knowledge.make_go_to_rag()
    assert tool.name == "go_to_rag"
    assert tool.description == "Utilize RAG to answer the user's question."
    assert tool.params_json_schema == {
        "properties": {"question": {"description": "The question to answer using RAG.", "title": "Question",
                                    "type": "string"}},
        "required": ["question"], "title": "go_to_rag_args", "type": "object", "additionalProperties": False}
    assert knowledge.go_to_rag.name == "go_to_rag"
    with pytest.raises(TypeError):
        knowledge.make_go_to_rag(None, 5)
    with pytest.raises(TypeError):
        knowledge.make_go_to_rag(top_k="3")
    with pytest.raises(TypeError):
        knowledge.make_go_to_rag(None, None, None)


async def test_warm_corpus_without_documents_is_none(knowledge, builds, docs):
    documents, base = docs
    for tool in (knowledge.make_go_to_rag(), knowledge.make_go_to_rag(documents=documents),
                 knowledge.make_go_to_rag(documents=[], base_dir=base)):
        assert await tool.warm_corpus() is None
    assert builds == []


async def test_concurrent_first_questions_share_one_build(knowledge, rag_backend, builds, docs):
    documents, base = docs
    tool = knowledge.make_go_to_rag(documents=documents, base_dir=base, embeddings_path=base / "never.npz")
    rag_backend.chat.default = None
    rag_backend.chat.add_text("Resposta A").add_text("Resposta B")
    first, second = await asyncio.gather(ask(tool, "Como pagar?"), ask(tool, "Como pagar?"))
    assert len(builds) == 1
    assert builds[0][1] == {"client": None, "model": None}
    assert {first["answer"], second["answer"]} == {"Resposta A", "Resposta B"}
    assert first["sources"] and set(first["sources"]) <= {"Pagamento", "Entrega"}
    warm = await tool.warm_corpus()
    assert len(warm) == 3 and len(builds) == 1
    assert warm is await tool.warm_corpus()


async def test_empty_corpus_is_memoised(knowledge, rag_backend, builds, tmp_path):
    tool = knowledge.make_go_to_rag(documents=[Doc("x", "nada.txt")], base_dir=tmp_path)
    for _ in range(2):
        assert await ask(tool, "q") == {"answer": NO_ROWS, "context": "", "sources": [], "confidence": 0.0}
    assert len(builds) == 1
    assert rag_backend.chat.requests == []


async def test_failed_build_is_not_memoised(knowledge, rag_backend, builds, docs):
    documents, base = docs
    tool = knowledge.make_go_to_rag(documents=documents, base_dir=base)
    rag_backend.embeddings.add_error(400, "quebrou")
    with pytest.raises(Exception, match="quebrou"):
        await tool.warm_corpus()
    rag_backend.embeddings.add_error(400, "quebrou de novo")
    assert (await ask(tool, "q")).startswith("An error occurred while running the tool")  # the SDK's failure text
    assert len(await tool.warm_corpus()) == 3
    assert len(builds) == 3


async def test_answer_from_rows_through_the_custom_provider(knowledge, rag_backend, tmp_path, caplog):
    caplog.set_level(logging.DEBUG, LOGGER)
    corpus = [
        {"embedding": [1.0, 0.0], "chunk": {"source": "A", "content": "um"}},
        {"embedding": [0.6, 0.8], "chunk": {"source": "B", "content": "dois"}},
        {"embedding": [1.0, 0.1], "chunk": {"source": "A", "content": "tres"}},
        {"embedding": [-1.0, 0.0]},
    ]
    knowledge.save_embeddings_npz(corpus, tmp_path / "c.npz")
    rag_backend.embeddings.default = embeddings_reply([[1.0, 0.0]])
    rag_backend.chat.add_text("  Resposta final.  ")
    tool = knowledge.make_go_to_rag(top_k=4, embeddings_path=tmp_path / "c.npz")
    result = await ask(tool, "  --- PERGUNTA ---Como?--- FIM PERGUNTA ---  ")
    assert list(result) == ["answer", "context", "sources", "confidence"]
    assert result["answer"] == "Resposta final."
    assert result["sources"] == ["A", "B", "Desconhecido"]
    assert result["context"] == ("Documento: A\nConteúdo: um\n\nDocumento: A\nConteúdo: tres\n\n"
                                 "Documento: B\nConteúdo: dois\n\nDocumento: Desconhecido\nConteúdo: ")
    assert result["confidence"] == pytest.approx((1.0 + 1 / 1.01 ** 0.5 + 0.6 + 0.0) / 4)
    [request] = rag_backend.chat.requests
    assert request.body["model"] == "gpt-test"
    system, user = request.body["messages"]
    assert system["role"] == "system" and system["content"].startswith("Você é um especialista")
    assert user["content"].startswith("Abaixo está a pergunta do usuário.")
    assert "\n\n--- PERGUNTA ---\nComo?\n--- FIM PERGUNTA ---\n\nContexto:\nDocumento: A" in user["content"]
    assert user["content"].endswith("cite os documentos utilizados.")
    assert "RAG: question length=5, chunks=4, sources=3" in logs(caplog, logging.INFO)
    assert "Processing question: Como?" in logs(caplog, logging.DEBUG)


async def test_override_client_uses_chat_with_its_model(knowledge, rag_backend, monkeypatch, tmp_path):
    from openai import AsyncOpenAI

    import corvexa.utils

    monkeypatch.setattr(corvexa.utils, "get_async_client", lambda: (_ for _ in ()).throw(AssertionError("no")))
    client = AsyncOpenAI(api_key="sk-o", base_url=rag_backend.root_url + "/v1", max_retries=0)
    rag_backend.embeddings.default = embeddings_reply([[1.0]])
    knowledge.save_embeddings_npz([{"embedding": [1.0], "chunk": {"source": "A", "content": "um"}}], tmp_path / "c.npz")
    for model, expected in (("", "gpt-test"), ("modelo-x", "modelo-x")):
        rag_backend.chat.add_text("ok")
        tool = knowledge.make_go_to_rag(client, model, embeddings_path=tmp_path / "c.npz")
        assert (await ask(tool, "q"))["answer"] == "ok"
        assert rag_backend.chat.requests[-1].body["model"] == expected


@pytest.mark.parametrize("reply, logged", [("   ", False), (None, True)])
async def test_blank_or_failed_chat_gives_the_fallback(knowledge, rag_backend, tmp_path, caplog, reply, logged):
    rag_backend.embeddings.default = embeddings_reply([[1.0]])
    knowledge.save_embeddings_npz([{"embedding": [1.0], "chunk": {"source": "A", "content": "um"}}], tmp_path / "c.npz")
    if reply is None:
        rag_backend.chat.add_error(400, "recusado")
    else:
        rag_backend.chat.add_text(reply)
    result = await ask(knowledge.make_go_to_rag(embeddings_path=tmp_path / "c.npz"), "q")
    assert result == {"answer": FALLBACK, "context": "Documento: A\nConteúdo: um", "sources": ["A"],
                      "confidence": 1.0}
    assert ("Failed to synthesize answer" in logs(caplog)) is logged


async def test_responses_api_for_other_providers(knowledge, rag_backend, tmp_path, monkeypatch):
    from corvexa.config import get_config
    from corvexa.utils import wirelane

    cfg = get_config()
    cfg.provider = "openai"
    cfg.openai_api_key = "sk-openai-test"
    monkeypatch.setenv("OPENAI_BASE_URL", rag_backend.root_url + "/v1")
    wirelane.clear_client_cache()
    rag_backend.embeddings.default = embeddings_reply([[1.0]])
    knowledge.save_embeddings_npz([{"embedding": [1.0], "chunk": {"source": "A", "content": "um"}}], tmp_path / "c.npz")
    tool = knowledge.make_go_to_rag(embeddings_path=tmp_path / "c.npz")
    rag_backend.responses.add_text(" Olá ").add_text("  ")
    assert (await ask(tool, "q"))["answer"] == "Olá"
    assert (await ask(tool, "q"))["answer"] == FALLBACK
    body = rag_backend.responses.requests[0].body
    assert body["model"] == "gpt-test" and [m["role"] for m in body["input"]] == ["system", "user"]


@pytest.mark.parametrize("texts, answer", [(["Parte 1", "", "Parte 2"], "Parte 1\nParte 2"), ([" ", "\n"], FALLBACK)])
async def test_responses_without_output_text(knowledge, monkeypatch, tmp_path, texts, answer):
    import corvexa.utils

    async def respond(**kwargs):
        parts = [SimpleNamespace(text=t) for t in texts]
        return SimpleNamespace(output=[SimpleNamespace(content=parts), SimpleNamespace(content=None)])

    async def embed(**kwargs):
        return SimpleNamespace(data=[SimpleNamespace(embedding=[1.0])])

    client = SimpleNamespace(responses=SimpleNamespace(create=respond), embeddings=SimpleNamespace(create=embed))
    monkeypatch.setattr(corvexa.utils, "get_async_client", lambda: client)
    monkeypatch.setattr(corvexa.utils, "get_provider", lambda: "azure")
    knowledge.save_embeddings_npz([{"embedding": [1.0], "chunk": {"source": "A", "content": "um"}}], tmp_path / "c.npz")
    tool = knowledge.make_go_to_rag(embeddings_path=tmp_path / "c.npz")
    assert (await ask(tool, "q"))["answer"] == answer


@pytest.mark.parametrize("question, expected", [
    ("  --- PERGUNTA ---abc--- FIM PERGUNTA ---  ", "abc"),
    ("x --- PERGUNTA ---", "x "),
    ("--- pergunta ---", "--- pergunta ---"),
    ("--- PERGUNTA --- --- FIM PERGUNTA ---", " "),
    ("", ""),
    ("--- PERG--- PERGUNTA ---UNTA ---x", "x"),
    ("--- FIM --- FIM PERGUNTA ---PERGUNTA ---", ""),
    ("a" * 2500, "a" * 2000),
    ("b" * 2000, "b" * 2000),
])
def test_question_preparation(knowledge, question, expected):
    assert knowledge._truncate_question_for_rag(question) == expected


def delimiters_removed_by_rounds(question, max_chars=2000):
    """What the delimiters' removal has always given: whole rounds of str.replace until none is left."""
    text = question.strip()
    while True:
        found = False
        for marker in ("--- PERGUNTA ---", "--- FIM PERGUNTA ---"):
            if marker in text:
                text = text.replace(marker, "")
                found = True
        if not found:
            return text[:max_chars]


PIECES = ["-", "--", "---", " ", "--- ", " ---", "PERGUNTA", "FIM ", "PERG", "UNTA", "--- PERG", "UNTA ---",
          "--- FIM PERG", "--- PERGUNTA ---", "--- FIM PERGUNTA ---", "x", "\n", "é", "€"]


@pytest.mark.parametrize("question", [
    "--- PERGUNTA --- FIM PERGUNTA ---",  # the delimiters share their dashes: which goes first matters
    "--- FIM PERGUNTA --- PERGUNTA ---",
    "--- PERGUNTA --- PERGUNTA ---",
    "--- FIM --- PERGUNTA ---PERGUNTA ---",
    "--- PERG" * 40 + "UNTA ---" * 40,
    "--- FIM PERG" * 40 + "UNTA ---" * 40,
    "--- " * 30 + "PERGUNTA ---" * 30 + "x",
    ("--- FIM --- PERG" + "--- PERGUNTA ---" + "UNTA ---PERGUNTA ---") * 3,
    " \n Qual o prazo de entrega? \n",
    "Qual o prazo? " * 300,
])
def test_delimiters_leave_what_rounds_of_replace_leave(knowledge, question):
    assert knowledge._truncate_question_for_rag(question) == delimiters_removed_by_rounds(question)


def test_delimiters_on_random_mixtures_of_their_pieces(knowledge):
    rng = random.Random(20261217)
    for _ in range(20000):
        question = "".join(rng.choice(PIECES) for _ in range(rng.randint(0, 24)))
        assert knowledge._truncate_question_for_rag(question, 10_000) == delimiters_removed_by_rounds(question, 10_000)


def test_question_preparation_limits(knowledge):
    assert knowledge.RAG_QUESTION_MAX_CHARS == 2000
    assert knowledge._truncate_question_for_rag(" abcdef ", 3) == "abc"
    with pytest.raises(TypeError):
        knowledge._truncate_question_for_rag(b"x")


async def test_tools_and_their_corpora_are_freed(knowledge, rag_backend, docs):
    import gc
    import weakref

    class Documents(list):
        pass

    documents, base = docs
    documents = Documents(documents)
    tool = knowledge.make_go_to_rag(documents=documents, base_dir=base)
    corpus = await tool.warm_corpus()
    refs = [weakref.ref(tool), weakref.ref(documents)]
    del tool, corpus, documents
    gc.collect()
    assert [r() for r in refs] == [None, None]
