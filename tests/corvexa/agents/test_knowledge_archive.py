import fcntl
import json
import logging
import os
import pickle
import subprocess
import sys
import time
import warnings
import zipfile
from pathlib import Path

import numpy as np
import pytest

from tests.support.knowledge import archives_through_zlib, knowledge  # noqa: F401

LOGGER = "corvexa.agents.knowledge"
ROWS = [
    {"embedding": [0.1, -2.5e-07, 3.0], "chunk": {"source": "Manual", "content": "Ação rápida"}},
    {"embedding": (1.0, 2.0, 3.0), "chunk": {"source": "FAQ", "content": "x"}, "extra": 1},
]


def logs(caplog, level):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelno == level]


class Marker:
    """Unpickling this object creates a file: proof that a pickle was opened."""

    path = ""

    def __reduce__(self):
        return (open, (self.path, "w"))


def test_round_trip_writes_the_array_format(knowledge, tmp_path, caplog):
    caplog.set_level(logging.INFO, LOGGER)
    target = tmp_path / "corpus.npz"
    knowledge.save_embeddings_npz(ROWS, target)
    with np.load(target, allow_pickle=False) as npz:
        assert npz.files == ["data"]
        assert npz["data"].dtype.kind == "U" and npz["data"].shape == (2,)
        assert npz["data"][0] == ('{"embedding": [0.1, -2.5e-07, 3.0], "chunk": {"source": "Manual", '
                                  '"content": "Ação rápida"}}')
    with zipfile.ZipFile(target) as zf:
        assert zf.infolist()[0].compress_type == zipfile.ZIP_DEFLATED
    rows = knowledge._load_embeddings_from_path(target)
    assert rows == [dict(ROWS[0]), {**ROWS[1], "embedding": [1.0, 2.0, 3.0]}]
    assert logs(caplog, logging.INFO) == [f"Embeddings saved to {target} (2 chunks)",
                                          f"Embeddings loaded successfully from {target} (2 chunks)"]
    # No temporary file left; the writers' lock file stays beside the archive.
    assert sorted(p.name for p in tmp_path.iterdir()) == ["corpus.npz", "corpus.npz.lock"]


# Rows of every shape the writer meets: the corpus row it writes itself, and those it leaves to
# the json module (ints, booleans, NaN, another key order, a dict subclass).
SHAPES = [
    {"embedding": [0.1, -2.5e-07, 1e16, 1e-05, 0.0001, -0.0, 5e-324, 1.7976931348623157e308, 123456789012345678.0,
                   1e22, 2.5], "chunk": {"source": "Ação", "content": "☃ \U0001F600 \"aspas\" \\ \n\t\x00 \ud800"}},
    {"embedding": (1.0, 2.0)},
    {"embedding": []},
    {"embedding": [1, 2.0], "n": None},
    {"embedding": [True, 1.0]},
    {"embedding": [float("nan"), float("inf"), -float("inf")]},
    {"chunk": {}, "embedding": [1.0]},
    type("Row", (dict,), {})(embedding=[1.0], x=[{"y": 1}]),
]


def test_archive_is_what_numpys_writer_makes(knowledge, tmp_path):
    knowledge.save_embeddings_npz(SHAPES, tmp_path / "ours.npz")
    texts = [json.dumps(r, ensure_ascii=False) for r in SHAPES]
    np.savez_compressed(tmp_path / "numpy.npz", data=np.array(texts))
    fields = ("filename", "compress_type", "flag_bits", "create_system", "external_attr", "CRC", "file_size",
              "compress_size")
    with zipfile.ZipFile(tmp_path / "ours.npz") as ours, zipfile.ZipFile(tmp_path / "numpy.npz") as theirs:
        [a], [b] = ours.infolist(), theirs.infolist()
        assert {f: getattr(a, f) for f in fields} == {f: getattr(b, f) for f in fields}
        # The member's header is Zip64, as numpy forces it; zipfile before 3.11 still wrote 2.0 for
        # such a member in the central directory, later ones write 4.5.
        assert (a.create_version, a.extract_version) == (zipfile.ZIP64_VERSION, zipfile.ZIP64_VERSION)
        assert ours.read("data.npy") == theirs.read("data.npy")
    with np.load(tmp_path / "ours.npz", allow_pickle=False) as npz:
        assert npz["data"].tolist() == texts


def test_member_of_many_buffers_is_written_whole(knowledge, tmp_path):
    rows = [{"embedding": [i + 0.5, 0.25], "chunk": {"content": f"{i} ação" * 1000}} for i in range(1000)]  # ~40 MB
    knowledge.save_embeddings_npz(rows, tmp_path / "c.npz")
    with np.load(tmp_path / "c.npz", allow_pickle=False) as npz:
        assert npz["data"].tolist() == [json.dumps(r, ensure_ascii=False) for r in rows]


class Growing(dict):
    """Grows each time the json module reads it."""

    def items(self):
        self[f"k{len(self)}"] = 1
        return super().items()


@pytest.mark.skipif(not archives_through_zlib(), reason="numpy's writer encodes each row once")
def test_rows_changed_during_the_save_leave_no_file(knowledge, tmp_path):
    with pytest.raises(RuntimeError, match="changed"):
        knowledge.save_embeddings_npz([{"embedding": [1.0], "g": Growing(a=1)}], tmp_path / "c.npz")
    assert [p.name for p in tmp_path.iterdir()] == ["c.npz.lock"]  # the writers' lock file only


def test_empty_rows_and_suffix(knowledge, tmp_path, caplog):
    caplog.set_level(logging.INFO, LOGGER)
    knowledge.save_embeddings_npz([], str(tmp_path / "vazio"))
    assert (tmp_path / "vazio.npz").exists()
    assert f"Embeddings saved to {tmp_path / 'vazio'} (0 chunks)" in logs(caplog, logging.INFO)
    assert knowledge._load_embeddings_from_path(tmp_path / "vazio.npz") == []


def test_existing_archive_is_replaced(knowledge, tmp_path):
    target = tmp_path / "c.npz"
    knowledge.save_embeddings_npz(ROWS, target)
    knowledge.save_embeddings_npz(ROWS[:1], target)
    assert len(knowledge._load_embeddings_from_path(target)) == 1


@pytest.mark.parametrize("data", [ROWS[0], (ROWS[0],), [ROWS[0], "x"]])
def test_save_type_errors(knowledge, tmp_path, data):
    with pytest.raises(TypeError):
        knowledge.save_embeddings_npz(data, tmp_path / "c.npz")
    assert not list(tmp_path.iterdir())


# A process saving a large archive over and over, until it is killed.
SAVER = """
import sys
import corvexa.agents.knowledge as k
rows = [{"embedding": [0.5 + i] * 256, "chunk": {"content": "texto " * 80}} for i in range(2000)]
print("saving", flush=True)
while True:
    k.save_embeddings_npz(rows, sys.argv[1])
"""


def temporaries(folder: Path) -> list[str]:
    return sorted(p.name for p in folder.iterdir() if ".tmp-" in p.name)


def leftover_of_a_killed_save(target: Path) -> str:
    """Kills a saving process while its temporary file exists; the file it left beside `target`."""

    def made():
        return [n for n in temporaries(target.parent) if len(n) == len(target.name) + 11 and n != target.name + ".tmp-keep"]

    for _ in range(20):
        saver = subprocess.Popen([sys.executable, "-c", SAVER, str(target)], stdout=subprocess.PIPE, text=True)
        assert saver.stdout.readline() == "saving\n"
        deadline = time.monotonic() + 30
        while not made() and time.monotonic() < deadline:
            time.sleep(0.0005)
        saver.kill()
        saver.communicate()
        if made():
            (leftover,) = made()
            return leftover
    raise AssertionError("no save was caught while writing")


def test_leftovers_of_killed_saves_are_removed_by_the_next_load_or_save(knowledge, tmp_path):
    target = tmp_path / "c.npz"
    knowledge.save_embeddings_npz(ROWS, target)
    leftover = leftover_of_a_killed_save(target)
    assert leftover.startswith("c.npz.tmp-")
    # Temporary files of other archives, or not made by a save, are not this archive's to remove.
    others = ["other.npz.tmp-ABCDEF", "c.npz.tmp-keep"]
    for name in others:
        (tmp_path / name).write_text("x")
    # While a save holds the lock, a load leaves its file alone.
    with open(tmp_path / "c.npz.lock", "rb") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        assert len(knowledge._load_embeddings_from_path(target)) in (len(ROWS), 2000)
        assert temporaries(tmp_path) == sorted([leftover, *others])
    assert len(knowledge._load_embeddings_from_path(target)) in (len(ROWS), 2000)
    assert temporaries(tmp_path) == sorted(others)
    # A save removes them too.
    leftover = leftover_of_a_killed_save(target)
    assert temporaries(tmp_path) == sorted([leftover, *others])
    knowledge.save_embeddings_npz(ROWS, target)
    assert temporaries(tmp_path) == sorted(others)
    assert knowledge._load_embeddings_from_path(target) == [dict(ROWS[0]), {**ROWS[1], "embedding": [1.0, 2.0, 3.0]}]


def test_saves_from_several_processes_all_complete(knowledge, tmp_path):
    # Each save removes what killed saves left: never the file another process is still writing.
    code = SAVER.replace("while True:", "for _ in range(2):")
    target = tmp_path / "c.npz"
    procs = [subprocess.Popen([sys.executable, "-c", code, str(target)], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True) for _ in range(3)]
    errors = [p.communicate(timeout=120)[1] for p in procs]
    assert [p.returncode for p in procs] == [0, 0, 0], errors
    assert temporaries(tmp_path) == [] and len(knowledge._load_embeddings_from_path(target)) == 2000


def test_save_errors_propagate(knowledge, tmp_path):
    with pytest.raises(OSError):
        knowledge.save_embeddings_npz(ROWS, tmp_path / "nada" / "c.npz")
    with pytest.raises(TypeError):
        knowledge.save_embeddings_npz([{"embedding": {1, 2}}], tmp_path / "c.npz")


def test_loader_reports_missing_paths(knowledge, tmp_path, caplog):
    assert knowledge._load_embeddings_from_path(None) == []
    assert logs(caplog, logging.WARNING) == ["No embeddings path configured"]
    caplog.clear()
    assert knowledge._load_embeddings_from_path(tmp_path / "corpus.npz") == []
    assert knowledge._load_embeddings_from_path(tmp_path / "corpus.pkl") == []
    assert logs(caplog, logging.WARNING) == [f"Embeddings file not found at {tmp_path / 'corpus.npz'}",
                                             f"Embeddings file not found at {tmp_path / 'corpus.pkl'}"]
    caplog.clear()
    (tmp_path / "old.pkl").write_bytes(b"x")
    assert knowledge._load_embeddings_from_path(tmp_path / "corpus.npz") == []
    [error] = logs(caplog, logging.ERROR)
    assert error.startswith(f"Embeddings file not found: {tmp_path / 'corpus.npz'}\nHowever, a legacy file exists "
                            "in the same directory: old.pkl\n")


@pytest.mark.parametrize("name", ["corpus.PKL", "corpus.pickle", "disguised.npz"])
def test_pickles_are_never_opened(knowledge, tmp_path, caplog, name):
    Marker.path = str(tmp_path / "opened")
    (tmp_path / name).write_bytes(pickle.dumps(Marker()))
    assert knowledge._load_embeddings_from_path(tmp_path / name) == []
    assert not (tmp_path / "opened").exists()
    [error] = logs(caplog, logging.ERROR)
    if name.endswith(".npz"):
        assert error == f"Failed to load embeddings from {tmp_path / name}"
    else:
        assert error.startswith(f"Embeddings file '{tmp_path / name}' usa formato pickle")


def test_object_arrays_are_refused(knowledge, tmp_path, caplog):
    Marker.path = str(tmp_path / "opened")
    np.savez_compressed(tmp_path / "obj.npz", data=np.array([Marker(), "x"], dtype=object))
    assert knowledge._load_embeddings_from_path(tmp_path / "obj.npz") == []
    assert not (tmp_path / "opened").exists()
    assert logs(caplog, logging.ERROR) == [f"Failed to load embeddings from {tmp_path / 'obj.npz'}"]
    assert caplog.records[-1].exc_info is not None


def test_other_archive_layouts(knowledge, tmp_path, caplog):
    np.savez_compressed(tmp_path / "members.npz", b=np.array('{"n": 2}'), a=np.array('{"n": 1}'))
    assert knowledge._load_embeddings_from_path(tmp_path / "members.npz") == [{"n": 1}, {"n": 2}]
    np.savez_compressed(tmp_path / "bad.npz", data=np.array(['{"n": 1}', "not json"]))
    (tmp_path / "text.npz").write_text("hello")
    for name in ("bad.npz", "text.npz"):
        caplog.clear()
        assert knowledge._load_embeddings_from_path(tmp_path / name) == []
        assert logs(caplog, logging.ERROR) == [f"Failed to load embeddings from {tmp_path / name}"]


# ----- module-level settings -----------------------------------------------------------------

DEPRECATION = (" mutates module-global RAG state and is unsafe in multi-tenant deployments (issue #170). Build the "
               "agent with create_knowledge_agent(embeddings_path=...) instead — the path and search params are "
               "then captured in a per-agent closure.")


@pytest.fixture
def fresh_flag(knowledge):
    saved = knowledge._GLOBAL_RAG_DEPRECATION_EMITTED
    knowledge._GLOBAL_RAG_DEPRECATION_EMITTED = False
    yield knowledge
    knowledge._GLOBAL_RAG_DEPRECATION_EMITTED = saved


def test_settings_warn_once_and_store(fresh_flag, caplog):
    k = fresh_flag
    assert k.get_embeddings_path() is None and k._effective_rag_top_k() == 3
    assert k.load_embeddings() == []
    with pytest.warns(DeprecationWarning) as caught:
        k.set_embeddings_path("corpus.npz")
    assert [str(w.message) for w in caught] == ["set_embeddings_path()" + DEPRECATION]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        k.set_rag_search_params(5.9, 1)
        assert (k._RAG_TOP_K, k._RAG_MIN_SIMILARITY) == (5, 1.0)
        assert type(k._RAG_MIN_SIMILARITY) is float
        assert k._effective_rag_top_k() == 5 and k._effective_rag_top_k(2) == 2 and k._effective_rag_top_k(2.9) == 2
        k.set_rag_search_params(0)
        assert k._effective_rag_top_k(-1) == 3
        k.set_rag_search_params()
        assert (k._RAG_TOP_K, k._RAG_MIN_SIMILARITY) == (None, None)
    assert k.get_embeddings_path() == "corpus.npz"


def test_failing_warning_stores_nothing_then_the_next_call_is_silent(fresh_flag):
    k = fresh_flag
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(DeprecationWarning):
            k.set_rag_search_params(4)
        assert k._RAG_TOP_K is None
        k.set_rag_search_params(4)
    assert k._RAG_TOP_K == 4


def test_setting_type_errors(fresh_flag):
    k = fresh_flag
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(TypeError, match="top_k"):
            k.set_rag_search_params("5")
        with pytest.raises(TypeError, match="min_similarity"):
            k.set_rag_search_params(None, "0.5")
        with pytest.raises(TypeError):
            k._warn_global_rag_state_deprecated(type("S", (str,), {})("x"))
    assert not k._GLOBAL_RAG_DEPRECATION_EMITTED


def test_module_path_loads(fresh_flag, tmp_path):
    k = fresh_flag
    k.save_embeddings_npz(ROWS[:1], tmp_path / "c.npz")
    k._EMBEDDINGS_PATH = tmp_path / "c.npz"
    assert k.load_embeddings() == ROWS[:1]
