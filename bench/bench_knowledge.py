"""Similarity search vs its peers, per question, on a warm corpus (rows of Python floats).

Peers on the same rows and query, in the same run:
  * port: the search as a line-by-line Python/numpy port does it each question: the rows to a
    matrix, scikit-learn's cosine_similarity, a full sort;
  * bound: numpy's matrix-vector product over rows normalised in advance plus argpartition
    (the memory-bandwidth bound).
Ours is split into conversion (once per corpus: the memoised corpus keeps it), kernel (numpy's
BLAS on the raw matrix), kernel+ranking (scaling and selection in C++ without the GIL) and the
result rows. First, the dependency check every question runs, against the Python port of it.
Checks: identical rows and scores equal to 1e-12 against the port. A second thread
counts while the kernel runs to show the GIL is let go. Last: loading a 30k-row archive (time and
peak memory, in a child process).

Run by hand: python bench/bench_knowledge.py [--full] [--load-only]   (--full adds 100k x 3072, ~15 GB)
"""

import asyncio
import gc
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import zipfile
from pathlib import Path

import numpy as np
from sklearn.metrics.pairwise import cosine_similarity

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

from corvexa.agents import knowledge  # noqa: E402

K = 5


def make_rows(n, d, seed):
    """Rows as a corpus gives them; float objects are shared from a pool to keep memory sane."""
    rng = np.random.default_rng(seed)
    pool_values = rng.standard_normal(4096).astype(np.float32).astype(np.float64)
    pool = pool_values.tolist()
    codes = rng.integers(0, 4096, size=(n, d), dtype=np.int32)
    rows = [{"embedding": [pool[c] for c in codes[i].tolist()], "chunk": {"source": f"doc{i % 7}", "content": str(i)}}
            for i in range(n)]
    query = rng.standard_normal(d).astype(np.float32).astype(np.float64).tolist()
    return rows, query


def port_search(query, rows, k):
    usable = [r for r in rows if r.get("embedding")]
    embeddings = [r["embedding"] for r in usable]
    t0 = time.perf_counter()
    matrix = np.array(embeddings)
    t1 = time.perf_counter()
    scores = cosine_similarity(np.array([query]), matrix)[0]
    t2 = time.perf_counter()
    order = np.argsort(scores)[::-1][:k]
    result = [(int(i), float(scores[i])) for i in order]
    t3 = time.perf_counter()
    return result, (t1 - t0, t2 - t1, t3 - t2)


def median_ms(fn, reps):
    times = []
    for _ in range(reps):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return statistics.median(times) * 1e3


def gil_share(fn, reps):
    """Counts of a Python thread while fn runs, relative to the same thread running alone."""
    stop = threading.Event()
    count = [0]

    def spin():
        while not stop.is_set():
            count[0] += 1

    def measure(work):
        count[0] = 0
        stop.clear()
        t = threading.Thread(target=spin)
        t.start()
        start = time.perf_counter()
        work()
        elapsed = time.perf_counter() - start
        stop.set()
        t.join()
        return count[0] / elapsed

    idle = measure(lambda: time.sleep(0.2))
    busy = measure(lambda: [fn() for _ in range(reps)])
    return busy / idle


def bench_cell(n, d):
    rows, query = make_rows(n, d, seed=n + d)
    gc.collect()
    t = time.perf_counter()
    index = knowledge._index_corpus(rows)
    conversion = (time.perf_counter() - t) * 1e3
    reps = 30 if n * d <= 50_000_000 else 10
    matrix = np.array([r["embedding"] for r in rows])
    normalised = matrix / np.linalg.norm(matrix, axis=1, keepdims=True)
    del matrix
    qn = np.array(query) / np.linalg.norm(query)

    def bound():
        s = normalised @ qn
        top = np.argpartition(-s, K)[:K]
        return top[np.argsort(-s[top])]

    # Interleaved, so that the load of a shared machine weighs on every figure alike.
    figures = {"kernel": [], "kernel_rank": [], "results": [], "bound": []}
    steps = {"kernel": lambda: knowledge._index_scores(index, query),
             "kernel_rank": lambda: knowledge._index_top(index, query, K),
             "results": lambda: knowledge._index_results(index, query, K), "bound": bound}
    for _ in range(reps):
        for name, fn in steps.items():
            figures[name].append(median_ms(fn, 1))
    kernel, kernel_rank, results, bound_ms = (statistics.median(figures[k]) for k in
                                              ("kernel", "kernel_rank", "results", "bound"))
    port_reps = 3
    port_times = []
    for _ in range(port_reps):
        expected, phases = port_search(query, rows, K)
        port_times.append(phases)
    port_phases = [statistics.median(p[i] for p in port_times) * 1e3 for i in range(3)]
    got = knowledge._index_top(index, query, K)
    same_rows = [i for i, _ in got] == [i for i, _ in expected]
    max_diff = max(abs(a - b) for (_, a), (_, b) in zip(got, expected))
    share = gil_share(lambda: knowledge._index_scores(index, query), 5)
    del normalised, index
    print(f"N={n:>6} D={d}: conversion {conversion:8.1f} ms (once) | kernel {kernel:7.2f} ms, kernel+ranking "
          f"{kernel_rank:7.2f} ms, result rows {results:6.2f} ms | bound {bound_ms:7.2f} ms "
          f"(ratio {kernel_rank / bound_ms:4.2f}) | port {sum(port_phases):8.1f} ms "
          f"(conversion {port_phases[0]:.1f} + cosine {port_phases[1]:.1f} + sort {port_phases[2]:.1f}; "
          f"ours/port {kernel_rank / sum(port_phases):.4f}) | same rows {same_rows}, max |score diff| "
          f"{max_diff:.1e} | other thread ran at {share:.0%} of its idle rate", flush=True)
    assert same_rows and max_diff <= 1e-12


def write_archive(path, n, d):
    """A 30k-row archive in the format save_embeddings_npz writes, streamed to keep memory low."""
    rows, _ = make_rows(n, d, seed=1)
    texts_len = max(len(json.dumps(r, ensure_ascii=False)) for r in rows)
    dtype = np.dtype(f"<U{texts_len}")
    with zipfile.ZipFile(path, "w", compression=zipfile.ZIP_DEFLATED, compresslevel=1) as zf:
        with zf.open("data.npy", "w", force_zip64=True) as out:
            np.lib.format.write_array_header_1_0(out, {"descr": np.lib.format.dtype_to_descr(dtype),
                                                       "fortran_order": False, "shape": (n,)})
            for r in rows:
                out.write(json.dumps(r, ensure_ascii=False).encode("utf-32-le").ljust(dtype.itemsize, b"\0"))
    return n * d * 8


LOAD_CHILD = r"""
import asyncio, sys, time, types
from corvexa.agents import knowledge
path, d = sys.argv[1], int(sys.argv[2])
class Embeddings:
    async def create(self, model, input):
        return types.SimpleNamespace(data=[types.SimpleNamespace(embedding=[1.0] * d)])
client = types.SimpleNamespace(embeddings=Embeddings())
import numpy, sklearn
def peak():  # VmHWM starts afresh with the new program (ru_maxrss would carry the parent's)
    for line in open("/proc/self/status"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
before = peak()
t = time.perf_counter()
rows = asyncio.run(knowledge._find_relevant_chunks("q", 5, client, embeddings_path=path))
first = time.perf_counter() - t
t = time.perf_counter()
asyncio.run(knowledge._find_relevant_chunks("q", 5, client, embeddings_path=path))
again = time.perf_counter() - t
after = peak()
print(len(rows), first, again, (after - before) * 1024)
"""


def bench_load(n=30_000, d=1536):
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "corpus.npz")
        t = time.perf_counter()
        matrix_bytes = write_archive(path, n, d)
        written = time.perf_counter() - t
        out = subprocess.run([sys.executable, "-c", LOAD_CHILD, path, str(d)], capture_output=True, text=True,
                             check=True).stdout.split()
        count, first, again, peak = int(out[0]), float(out[1]), float(out[2]), int(out[3])
        print(f"archive {n} x {d} ({os.path.getsize(path) / 2**20:.0f} MiB on disk, written in {written:.1f} s): "
              f"first question {first:.2f} s (load + search), next {again * 1e3:.1f} ms; peak memory growth "
              f"{peak / 2**20:.0f} MiB = {peak / matrix_bytes:.2f}x the matrix ({matrix_bytes / 2**20:.0f} MiB)",
              flush=True)
        assert count == 5


def port_check_dependencies():
    try:
        import numpy  # noqa: F401
        import sklearn  # noqa: F401
    except ImportError as error:
        raise ImportError("RAG dependencies not installed.") from error


def bench_dependency_check(n=200_000):
    import timeit

    ours = min(timeit.repeat(knowledge._check_rag_dependencies, number=n, repeat=7)) / n
    port = min(timeit.repeat(port_check_dependencies, number=n, repeat=7)) / n
    print(f"dependency check per question: ours {ours * 1e9:.0f} ns, port {port * 1e9:.0f} ns, "
          f"ratio {ours / port:.2f}")


def main():
    bench_dependency_check()
    cells = [(2_000, 1536), (2_000, 3072), (30_000, 1536), (30_000, 3072), (100_000, 1536)]
    if "--full" in sys.argv:
        cells.append((100_000, 3072))
    if "--load-only" not in sys.argv:
        for n, d in cells:
            bench_cell(n, d)
            gc.collect()
    bench_load()


if __name__ == "__main__":
    asyncio.run(asyncio.sleep(0))
    main()
