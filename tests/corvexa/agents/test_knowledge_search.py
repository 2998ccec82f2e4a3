import logging
import random
import sys

import numpy as np
import pytest
from sklearn.metrics.pairwise import cosine_similarity

from tests.support.knowledge import archives_through_zlib, knowledge, rag_backend  # noqa: F401
from tests.support.openai_server import embeddings_reply

LOGGER = "corvexa.agents.knowledge"


def logs(caplog, level=logging.ERROR):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelno >= level]


def exact_vector(rng, d):
    """Values that survive the float32 wire format of the embeddings endpoint unchanged."""
    return [rng.randint(-64, 64) / 64 for _ in range(d)]


def corpus_of(rng, n, d):
    return [{"embedding": [rng.uniform(-1, 1) for _ in range(d)], "chunk": {"source": f"s{i % 3}", "content": str(i)},
             "similarity": "old"} for i in range(n)]


def reference(query, corpus, k, threshold=None):
    usable = [r for r in corpus if r.get("embedding")]
    scores = cosine_similarity(np.array([query]), np.array([r["embedding"] for r in usable]))[0]
    order = [i for i in np.argsort(scores)[::-1] if threshold is None or scores[i] >= threshold][:k]
    return [(usable[i]["chunk"]["content"], float(scores[i])) for i in order]


@pytest.mark.parametrize("n, d, k, threshold", [(40, 8, 5, None), (40, 8, 50, 0.0), (3000, 128, 7, 0.05)])
async def test_ranks_like_cosine_similarity(knowledge, rag_backend, n, d, k, threshold):
    rng = random.Random(n)
    query = exact_vector(rng, d)
    corpus = corpus_of(rng, n, d)
    corpus.insert(3, {"embedding": [], "chunk": {}})
    corpus.insert(5, {"chunk": {"content": "sem vetor"}})
    before = [dict(r) for r in corpus]
    rag_backend.embeddings.add_vectors([query])
    rows = await knowledge._find_relevant_chunks("pergunta", k, min_similarity=threshold, corpus=corpus)
    expected = reference(query, corpus, k, threshold)
    assert [r["chunk"]["content"] for r in rows] == [c for c, _ in expected]
    assert [r["similarity"] for r in rows] == pytest.approx([s for _, s in expected], abs=1e-12)
    assert all(type(r["similarity"]) is float for r in rows)
    source = {r["chunk"]["content"]: r for r in corpus if r.get("embedding")}
    assert all(r["embedding"] is source[r["chunk"]["content"]]["embedding"] for r in rows)
    assert corpus == before
    assert rag_backend.embeddings.requests[0].body == {"model": "text-embedding-test", "input": "pergunta",
                                                        "encoding_format": "base64"}


async def test_zero_vectors_score_zero_and_threshold_is_inclusive(knowledge, rag_backend):
    corpus = [{"embedding": [0.0, 0.0]}, {"embedding": [1.0, 0.0]}, {"embedding": [-1.0, 0.0]},
              {"embedding": [0.0, 2.0]}]
    rag_backend.embeddings.default = embeddings_reply([[1.0, 0.0]])
    rows = await knowledge._find_relevant_chunks("q", 10, min_similarity=0, corpus=corpus)
    assert [(r["embedding"], r["similarity"]) for r in rows] == [([1.0, 0.0], 1.0), ([0.0, 2.0], 0.0),
                                                                 ([0.0, 0.0], 0.0)]
    rows = await knowledge._find_relevant_chunks("q", 1.9, min_similarity=1, corpus=corpus)
    assert [r["similarity"] for r in rows] == [1.0]


async def test_top_k_falls_back_to_module_value_then_three(knowledge, rag_backend):
    corpus = [{"embedding": [1.0, float(i)]} for i in range(10)]
    rag_backend.embeddings.default = embeddings_reply([[1.0, 0.5]])
    assert len(await knowledge._find_relevant_chunks("q", 0, corpus=corpus)) == 3
    knowledge._RAG_TOP_K = 4
    knowledge._RAG_MIN_SIMILARITY = -1
    assert len(await knowledge._find_relevant_chunks("q", None, corpus=corpus)) == 4
    assert len(await knowledge._find_relevant_chunks("q", 6, corpus=corpus)) == 6


async def test_empty_sources(knowledge, rag_backend, tmp_path, caplog):
    knowledge._EMBEDDINGS_PATH = tmp_path / "never-read.npz"
    assert await knowledge._find_relevant_chunks("q", corpus=[]) == []
    assert logs(caplog, logging.WARNING) == ["No embeddings loaded"]
    assert len(rag_backend.embeddings.requests) == 1
    caplog.clear()
    knowledge._EMBEDDINGS_PATH = None
    assert await knowledge._find_relevant_chunks("q") == []
    assert logs(caplog, logging.WARNING) == ["No embeddings path configured", "No embeddings loaded"]
    caplog.clear()
    assert await knowledge._find_relevant_chunks("q", corpus=[{"embedding": None}, {"embedding": []}]) == []
    assert logs(caplog, logging.DEBUG) == []


@pytest.mark.parametrize("corpus", [[{"embedding": [1.0, 2.0]}, {"embedding": [1.0]}], [{"embedding": [1.0]}],
                                    [["not", "a", "mapping"]], [{"embedding": [float("nan"), 1.0]}],
                                    [{"embedding": [float("inf"), 1.0]}]])
async def test_bad_rows_are_logged_errors(knowledge, rag_backend, caplog, corpus):
    rag_backend.embeddings.add_vectors([[1.0, 0.0]])
    assert await knowledge._find_relevant_chunks("q", corpus=corpus) == []
    assert logs(caplog) == ["Error finding relevant chunks"]
    assert caplog.records[-1].exc_info is not None


async def test_embedding_failures_are_logged(knowledge, rag_backend, caplog):
    from corvexa.config import get_config
    from corvexa.utils import wirelane

    rag_backend.embeddings.add_error(401, "bad key")
    assert await knowledge._find_relevant_chunks("q", corpus=[{"embedding": [1.0]}]) == []
    get_config().custom_api_key = None
    wirelane.clear_client_cache()
    assert await knowledge._find_relevant_chunks("q", corpus=[{"embedding": [1.0]}]) == []
    assert logs(caplog) == ["Error finding relevant chunks"] * 2
    assert "CUSTOM_API_KEY" in caplog.text


@pytest.mark.parametrize("missing", ["numpy", "sklearn"])
async def test_missing_dependency_gives_the_install_hint(knowledge, caplog, monkeypatch, missing):
    monkeypatch.setitem(sys.modules, missing, None)
    with pytest.raises(ImportError, match=r"^RAG dependencies not installed. Install with: ") as info:
        knowledge._check_rag_dependencies()
    assert isinstance(info.value.__cause__, ImportError)
    assert await knowledge._find_relevant_chunks("q", client=object(), corpus=[{"embedding": [1.0]}]) == []
    assert logs(caplog) == ["Error finding relevant chunks"]
    assert "RAG dependencies not installed" in caplog.text


@pytest.mark.parametrize("args, kwargs", [
    ((type("S", (str,), {})("q"),), {}),
    (("q",), {"corpus": ({"embedding": [1.0]},)}),
    (("q", "3"), {}),
    (("q",), {"min_similarity": "0.5"}),
    (("q", 3, None, None), {}),
])
def test_argument_errors_raise_at_the_call(knowledge, caplog, args, kwargs):
    with pytest.raises(TypeError):
        knowledge._find_relevant_chunks(*args, **kwargs)
    assert not caplog.records


async def test_archive_is_read_once_per_version(knowledge, rag_backend, tmp_path, caplog):
    caplog.set_level(logging.INFO, LOGGER)
    rng = random.Random(3)
    corpus = corpus_of(rng, 30, 6)
    corpus.append({"embedding": [1, 2, 3, 4, 5, 6], "chunk": {"source": "int", "content": "ints"}})
    path = tmp_path / "c.npz"
    knowledge.save_embeddings_npz(corpus, path)
    rag_backend.embeddings.default = embeddings_reply([exact_vector(rng, 6)])
    in_memory = await knowledge._find_relevant_chunks("q", 31, client=None, corpus=corpus)
    for _ in range(2):
        from_archive = await knowledge._find_relevant_chunks("q", 31, embeddings_path=path)
        assert from_archive == in_memory
    loaded = [m for m in logs(caplog, logging.INFO) if m.startswith("Embeddings loaded")]
    assert loaded == [f"Embeddings loaded successfully from {path} (31 chunks)"]
    knowledge.save_embeddings_npz(corpus[:2], path)
    knowledge._EMBEDDINGS_PATH = path  # the module-level path serves a search without one
    assert len(await knowledge._find_relevant_chunks("q", 31)) == 2
    loaded = [m for m in logs(caplog, logging.INFO) if m.startswith("Embeddings loaded")]
    assert len(loaded) == 2


async def test_archive_of_unequal_embeddings_is_a_search_error(knowledge, rag_backend, tmp_path, caplog):
    rows = [{"embedding": [0.5, 0.25]}, {"embedding": [], "chunk": {}}, {"embedding": [0.5]}]
    knowledge.save_embeddings_npz(rows, tmp_path / "c.npz")
    rag_backend.embeddings.default = embeddings_reply([[1.0, 0.0]])
    assert await knowledge._find_relevant_chunks("q", embeddings_path=tmp_path / "c.npz") == []
    assert logs(caplog) == ["Error finding relevant chunks"]
    knowledge.save_embeddings_npz(rows[:2] + [{"embedding": [1, 0]}], tmp_path / "d.npz")
    rows = await knowledge._find_relevant_chunks("q", 5, embeddings_path=tmp_path / "d.npz")
    assert [(r["embedding"], r["similarity"]) for r in rows] == [([1, 0], 1.0), ([0.5, 0.25], pytest.approx(0.8944271909999159, abs=1e-15))]


async def test_broken_archive_is_reported_on_every_question(knowledge, rag_backend, tmp_path, caplog):
    (tmp_path / "c.npz").write_text("not an archive")
    for _ in range(2):
        assert await knowledge._find_relevant_chunks("q", embeddings_path=tmp_path / "c.npz") == []
    assert logs(caplog) == [f"Failed to load embeddings from {tmp_path / 'c.npz'}", "No embeddings loaded"] * 2


def archive_texts(corpus):
    import json

    return np.array([json.dumps(r, ensure_ascii=False) for r in corpus])


@pytest.mark.parametrize("layout", ["stored", "big-endian"])
async def test_other_writers_archives_search_alike(knowledge, rag_backend, tmp_path, layout):
    rng = random.Random(5)
    corpus = corpus_of(rng, 20, 6)
    texts = archive_texts(corpus)
    if layout == "stored":
        np.savez(tmp_path / "c.npz", data=texts)
    else:
        np.savez_compressed(tmp_path / "c.npz", data=texts.astype(texts.dtype.newbyteorder(">")))
    rag_backend.embeddings.default = embeddings_reply([exact_vector(rng, 6)])
    expected = await knowledge._find_relevant_chunks("q", 20, corpus=corpus)
    assert await knowledge._find_relevant_chunks("q", 20, embeddings_path=tmp_path / "c.npz") == expected


@pytest.mark.parametrize("compressed", [False, True])
async def test_member_of_many_blocks_reads_in_order(knowledge, rag_backend, tmp_path, compressed):
    """A member far larger than the reader's blocks (here ~40 MB) comes back whole and in order."""
    import zipfile

    body = ", ".join(["0.25"] * 2000)
    texts = np.array([f'{{"embedding": [{i}.5, {body}], "chunk": {{"content": "{i}"}}}}' for i in range(1000)])
    path = tmp_path / "c.npz"
    if compressed:
        with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED, compresslevel=1) as zf, zf.open("data.npy", "w") as out:
            np.lib.format.write_array(out, texts)
    else:
        np.savez(path, data=texts)
    rag_backend.embeddings.default = embeddings_reply([[1.0] + [0.0] * 2000])
    found = await knowledge._find_relevant_chunks("q", 1000, embeddings_path=path)
    assert [r["chunk"]["content"] for r in found] == [str(i) for i in reversed(range(1000))]
    assert all(r["embedding"][0] == int(r["chunk"]["content"]) + 0.5 and len(r["embedding"]) == 2001 for r in found)


def damaged(path, how):
    """The archive with its member's CRC-32, compressed bytes or compressed size spoilt."""
    import struct
    import zipfile

    data = bytearray(path.read_bytes())
    with zipfile.ZipFile(path) as zf:
        info = zf.getinfo("data.npy")
    central = data.rindex(b"PK\x01\x02")
    name_len, extra_len = struct.unpack_from("<HH", data, info.header_offset + 26)
    start = info.header_offset + 30 + name_len + extra_len
    if how == "crc":
        data[central + 16] ^= 0xFF
    elif how == "bytes":
        for i in range(start + 10, start + info.compress_size - 10, 7):
            data[i] ^= 0x55
    else:
        struct.pack_into("<L", data, central + 20, info.compress_size // 2)
    path.write_bytes(bytes(data))


# A member cut short: zlib's reader says the data ended early; zipfile (the build without zlib)
# notices it by the CRC-32 of what it read.
@pytest.mark.parametrize("how, error", [("crc", "BadZipFile"), ("bytes", "error"),
                                        ("short", "EOFError" if archives_through_zlib() else "BadZipFile")])
async def test_damaged_archive_fails_the_load(knowledge, rag_backend, tmp_path, caplog, how, error):
    knowledge.save_embeddings_npz(corpus_of(random.Random(6), 50, 64), tmp_path / "c.npz")
    damaged(tmp_path / "c.npz", how)
    rag_backend.embeddings.default = embeddings_reply([[1.0] * 64])
    assert await knowledge._find_relevant_chunks("q", embeddings_path=tmp_path / "c.npz") == []
    [failed] = [r for r in caplog.records if r.getMessage().startswith("Failed to load embeddings")]
    assert failed.exc_info[0].__name__ == error


async def test_large_search_leaves_the_event_loop_free(knowledge):
    import asyncio
    from types import SimpleNamespace

    async def create(model, input):  # answers without suspending
        return SimpleNamespace(data=[SimpleNamespace(embedding=[1.0] * 256)])

    client = SimpleNamespace(embeddings=SimpleNamespace(create=create))
    corpus = [{"embedding": [float(i % 7)] * 256} for i in range(4000)]
    ticks = 0
    done = False

    async def other_tenant():
        nonlocal ticks
        while not done:
            ticks += 1
            await asyncio.sleep(0)

    ticker = asyncio.create_task(other_tenant())
    await asyncio.sleep(0)
    ticks = 0
    rows = await knowledge._find_relevant_chunks("q", 2, client, corpus=corpus)
    done = True
    await ticker
    assert len(rows) == 2 and ticks > 0


async def test_archive_rows_come_back_exactly(knowledge, rag_backend, tmp_path):
    import struct

    tricky = [1e-05, -0.0, 1.7976931348623157e+308, 5e-324, 0.1, 2.5, -1.5e-300, 123456789.125]
    rows = [
        {"embedding": tricky, "chunk": {"source": "a", "content": "ação"}},
        {"embedding": [1, 2, 3, 4, 5, 6, 7, 8], "n": [1, {"x": None}]},           # ints: the json module's road
        {"chunk": {"source": "sem"}, "embedding": [0.5] * 8},                      # another key order
    ]
    knowledge.save_embeddings_npz(rows, tmp_path / "c.npz")
    rag_backend.embeddings.default = embeddings_reply([[1.0] * 8])
    found = await knowledge._find_relevant_chunks("q", 10, embeddings_path=tmp_path / "c.npz")
    assert len(found) == 3
    by_key = {json_key(r): r for r in found}
    for row in rows:
        got = by_key[json_key(row)]
        assert list(got) == list(row) + ["similarity"]
        assert [struct.pack("<d", float(x)) for x in got["embedding"]] == [struct.pack("<d", float(x))
                                                                           for x in row["embedding"]]
        assert {k: v for k, v in got.items() if k not in ("embedding", "similarity")} == \
            {k: v for k, v in row.items() if k != "embedding"}


def json_key(row):
    import json

    return json.dumps({k: v for k, v in row.items() if k not in ("embedding", "similarity")}, sort_keys=True)
