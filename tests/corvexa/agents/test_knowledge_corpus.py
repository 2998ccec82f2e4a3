import logging
import os

import pytest

from tests.support.knowledge import Doc, knowledge, rag_backend  # noqa: F401
from tests.support.openai_server import Reply

LOGGER = "corvexa.agents.knowledge"


def messages(caplog, level=logging.WARNING):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelno == level]


@pytest.fixture
def docs_dir(tmp_path):
    base = tmp_path / "docs"
    base.mkdir()
    (base / "faq.txt").write_text("Como pagar? Use o boleto.\n\nPrazo de entrega: 5 dias.", encoding="utf-8")
    (base / "crlf.txt").write_bytes(b"Ab.\r\n\r\nCd.\rEf.")
    (base / "latin.txt").write_bytes("Atenção".encode("latin-1"))
    (base / "blank.txt").write_text("\n \n\t\n", encoding="utf-8")
    (base / "sub").mkdir()
    (tmp_path / "secret.txt").write_text("segredo", encoding="utf-8")
    return base


async def test_builds_rows_per_chunk_and_skips_bad_documents(knowledge, rag_backend, docs_dir, caplog):
    caplog.set_level(logging.INFO, LOGGER)
    docs = [
        Doc("FAQ", "faq.txt"),
        Doc("", "crlf.txt"),
        Doc("Sem caminho", None),
        Doc("Falta", "nada.txt"),
        Doc("Pasta", "sub"),
        Doc("Latin", "latin.txt"),
        Doc("Vazio", "blank.txt"),
        Doc("Fora", "../secret.txt"),
        Doc("Absoluto", str(docs_dir.parent / "secret.txt")),
    ]
    rows = await knowledge.build_embeddings_from_documents(docs, docs_dir)
    assert [(r["chunk"]["source"], r["chunk"]["content"]) for r in rows] == [
        ("FAQ", "Como pagar? Use o boleto."),
        ("FAQ", "Prazo de entrega: 5 dias."),
        ("Desconhecido", "Ab."),
        ("Desconhecido", "Cd.\nEf."),
    ]
    assert all(list(r) == ["embedding", "chunk"] and len(r["embedding"]) == 8 for r in rows)
    assert all(type(x) is float for r in rows for x in r["embedding"])
    requests = rag_backend.embeddings.requests
    assert [q.body["input"] for q in requests] == [["Como pagar? Use o boleto.", "Prazo de entrega: 5 dias."],
                                                   ["Ab.", "Cd.\nEf."]]
    assert {q.body["model"] for q in requests} == {"text-embedding-test"}
    warnings = messages(caplog)
    assert warnings[0] == "Knowledge document 'Sem caminho' has no path; skipping"
    assert warnings[1] == f"Knowledge document 'Falta' not found at {docs_dir / 'nada.txt'}; skipping"
    assert warnings[2] == f"Knowledge document 'Pasta' not found at {docs_dir / 'sub'}; skipping"
    assert warnings[3].startswith(f"Failed to read knowledge document 'Latin' at {docs_dir / 'latin.txt'} as UTF-8 "
                                  "text: 'utf-8' codec can't decode byte 0xe7 in position 4")
    assert warnings[3].endswith("; skipping (binary docs require a precomputed .npz)")
    assert warnings[4] == f"Knowledge document 'Vazio' at {docs_dir / 'blank.txt'} is empty after chunking; skipping"
    assert "'Fora'" in warnings[5] and "outside its base folder" in warnings[5]
    assert "'Absoluto'" in warnings[6] and "outside its base folder" in warnings[6]
    assert messages(caplog, logging.INFO) == ["Built embeddings corpus from 9 document(s): 4 chunk(s)"]


async def test_empty_list_needs_no_client(knowledge, caplog):
    caplog.set_level(logging.DEBUG, LOGGER)
    assert await knowledge.build_embeddings_from_documents([], None) == []
    assert await knowledge.build_embeddings_from_documents(None, None) == []
    assert not [r for r in caplog.records if r.name == LOGGER]


async def test_missing_credentials_raise_before_any_document(knowledge, rag_backend, docs_dir):
    from corvexa.config import get_config
    from corvexa.utils import wirelane

    get_config().custom_base_url = None
    wirelane.clear_client_cache()
    with pytest.raises(RuntimeError, match="CUSTOM_BASE_URL"):
        await knowledge.build_embeddings_from_documents([Doc("x", "nada.txt")], docs_dir)


async def test_given_client_and_model_are_used(knowledge, rag_backend, docs_dir, monkeypatch):
    import corvexa.utils
    from openai import AsyncOpenAI

    def no_process_client():
        raise AssertionError("the process-wide client must not be asked for")

    monkeypatch.setattr(corvexa.utils, "get_async_client", no_process_client)
    client = AsyncOpenAI(api_key="sk-x", base_url=rag_backend.root_url + "/v1")
    rows = await knowledge.build_embeddings_from_documents([Doc("FAQ", "faq.txt")], str(docs_dir),
                                                           client=client, model="emb-x", chunk_size=10)
    assert len(rows) == len(rag_backend.embeddings.requests[0].body["input"]) > 2
    assert rag_backend.embeddings.requests[0].body["model"] == "emb-x"


async def test_requests_stay_within_count_and_size_limits(knowledge, rag_backend, tmp_path):
    (tmp_path / "many.txt").write_text("\n\n".join(f"p{i}." for i in range(2100)), encoding="utf-8")
    (tmp_path / "big.txt").write_text("\n\n".join("x" * 1000 for _ in range(400)), encoding="utf-8")
    rows = await knowledge.build_embeddings_from_documents([Doc("m", "many.txt"), Doc("b", "big.txt")], tmp_path)
    sizes = [len(q.body["input"]) for q in rag_backend.embeddings.requests]
    assert sizes[:2] == [2048, 52] and sum(sizes[2:]) == 400 and len(sizes) > 3
    assert all(sum(len(t) for t in q.body["input"]) <= 300_000 for q in rag_backend.embeddings.requests)
    assert [r["chunk"]["content"] for r in rows[:3]] == ["p0.", "p1.", "p2."]
    assert len(rows) == 2500


def scripted_vectors(order):
    """An embeddings reply whose items come in `order` (positions), each vector naming its input."""

    def render(request):
        inputs = request.body["input"]
        data = [{"object": "embedding", "index": i, "embedding": [float(i), 1.0]} for i in order(len(inputs))]
        return Reply(body={"object": "list", "data": data, "model": "m", "usage": {"prompt_tokens": 1,
                                                                                   "total_tokens": 1}})

    return render


async def test_vectors_are_paired_by_index(knowledge, rag_backend, tmp_path):
    (tmp_path / "a.txt").write_text("Um.\n\nDois.\n\nTres.", encoding="utf-8")
    rag_backend.embeddings.add(scripted_vectors(lambda n: reversed(range(n))))
    rows = await knowledge.build_embeddings_from_documents([Doc("a", "a.txt")], tmp_path)
    assert [(r["chunk"]["content"], r["embedding"]) for r in rows] == [
        ("Um.", [0.0, 1.0]), ("Dois.", [1.0, 1.0]), ("Tres.", [2.0, 1.0])]


async def test_short_answer_skips_the_document(knowledge, rag_backend, tmp_path, caplog):
    (tmp_path / "a.txt").write_text("Um.\n\nDois.", encoding="utf-8")
    (tmp_path / "b.txt").write_text("Tres.", encoding="utf-8")
    rag_backend.embeddings.add(scripted_vectors(lambda n: range(n - 1)))
    rows = await knowledge.build_embeddings_from_documents([Doc("a", "a.txt"), Doc("b", "b.txt")], tmp_path)
    assert [r["chunk"]["source"] for r in rows] == ["b"]
    assert "'a'" in messages(caplog)[0] and "1 vector(s) for 2 chunk(s)" in messages(caplog)[0]


async def test_embedding_errors_propagate(knowledge, rag_backend, tmp_path):
    import openai

    (tmp_path / "a.txt").write_text("Um.", encoding="utf-8")
    rag_backend.embeddings.add_error(400, "bad request")
    with pytest.raises(openai.BadRequestError):
        await knowledge.build_embeddings_from_documents([Doc("a", "a.txt")], tmp_path)


async def test_argument_checks(knowledge, tmp_path):
    with pytest.raises(TypeError):
        knowledge.build_embeddings_from_documents([], tmp_path, None)
    with pytest.raises(TypeError):
        knowledge.build_embeddings_from_documents([], tmp_path, chunk_size="10")
    with pytest.raises(ValueError):
        knowledge.build_embeddings_from_documents([], tmp_path, chunk_size=0)
    with pytest.raises(TypeError):  # a relative path cannot be joined under no base folder
        await knowledge.build_embeddings_from_documents([Doc("a", "a.txt")], None, client=object(), model="m")


async def test_symlink_out_of_the_base_folder_is_refused(knowledge, rag_backend, docs_dir, caplog):
    os.symlink(docs_dir.parent / "secret.txt", docs_dir / "link.txt")
    assert await knowledge.build_embeddings_from_documents([Doc("l", "link.txt")], docs_dir) == []
    assert "outside its base folder" in messages(caplog)[0]
