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
counts while the kernel runs to show the GIL is let go.

Last, the embeddings archive of a 30k x 1536 corpus (a 4.2 GB member), each step in a child process
(time, and peak resident growth from VmHWM reset just before the call):
  * save_embeddings_npz against deflating the same member bytes alone at the same level (zlib via
    Python's zlib module, the same libz the library links);
  * the first question on the archive (load + search) against inflating its member alone.

Run by hand: python bench/bench_knowledge.py [--full] [--archive-only] [--archive-rows N] [--rounds R]
(--full adds 100k x 3072, ~15 GB; the archive part takes about 25 minutes at 30k rows, 3 rounds)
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


SAVE_CHILD = r"""
import sys, time
import numpy as np
sys.path.insert(0, sys.argv[4])
from bench_knowledge import make_rows
from corvexa.agents import knowledge
path, n, d = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rows, _ = make_rows(n, d, seed=1)
open("/proc/self/clear_refs", "w").write("5")  # the peak starts afresh from here
before = int([l for l in open("/proc/self/status") if l.startswith("VmRSS:")][0].split()[1])
t = time.perf_counter()
knowledge.save_embeddings_npz(rows, path)
took = time.perf_counter() - t
peak = int([l for l in open("/proc/self/status") if l.startswith("VmHWM:")][0].split()[1])
print(took, (peak - before) * 1024)
"""

# The member as the archive holds it, inflated (untimed) in steps, deflated (timed) as numpy's
# writer does: zipfile's compressor, zlib's default level, raw deflate.
DEFLATE_CHILD = r"""
import sys, time, zipfile, zlib
with zipfile.ZipFile(sys.argv[1]) as zf, zf.open("data.npy") as member:
    c = zlib.compressobj(zlib.Z_DEFAULT_COMPRESSION, zlib.DEFLATED, -15)
    took = 0.0
    while chunk := member.read(1 << 20):
        t = time.perf_counter()
        c.compress(chunk)
        took += time.perf_counter() - t
    t = time.perf_counter()
    c.flush()
    print(took + time.perf_counter() - t)
"""

# The member's compressed bytes inflated alone, output discarded.
INFLATE_CHILD = r"""
import sys, time, zipfile, zlib
with zipfile.ZipFile(sys.argv[1]) as zf:
    info = zf.getinfo("data.npy")
with open(sys.argv[1], "rb") as f:
    f.seek(info.header_offset + 26)
    name_len, extra_len = int.from_bytes(f.read(2), "little"), int.from_bytes(f.read(2), "little")
    f.seek(info.header_offset + 30 + name_len + extra_len)
    left = info.compress_size
    t = time.perf_counter()
    z = zlib.decompressobj(-15)
    size = 0
    while left:
        chunk = f.read(min(left, 1 << 16))
        left -= len(chunk)
        size += len(z.decompress(chunk))
    took = time.perf_counter() - t
assert size == info.file_size
print(took)
"""

LOAD_CHILD = r"""
import asyncio, sys, time, types
from corvexa.agents import knowledge
path, d = sys.argv[1], int(sys.argv[2])
class Embeddings:
    async def create(self, model, input):
        return types.SimpleNamespace(data=[types.SimpleNamespace(embedding=[1.0] * d)])
client = types.SimpleNamespace(embeddings=Embeddings())
import numpy, sklearn
def status(field):
    return int([l for l in open("/proc/self/status") if l.startswith(field)][0].split()[1])
open("/proc/self/clear_refs", "w").write("5")  # the peak starts afresh from here
before = status("VmRSS:")
t = time.perf_counter()
rows = asyncio.run(knowledge._find_relevant_chunks("q", 5, client, embeddings_path=path))
first = time.perf_counter() - t
t = time.perf_counter()
asyncio.run(knowledge._find_relevant_chunks("q", 5, client, embeddings_path=path))
again = time.perf_counter() - t
print(len(rows), first, again, (status("VmHWM:") - before) * 1024)
"""


def child(script, *args):
    return subprocess.run([sys.executable, "-c", script, *map(str, args)], capture_output=True, text=True,
                          check=True).stdout.split()


def spread(values):
    return f"median {statistics.median(values):.2f} s (min {min(values):.2f}, max {max(values):.2f})"


def bench_archive(n, d, rounds):
    """Saving and loading an archive, each against zlib alone on the same member, in child processes.

    Pairs run in alternating order; ratios are taken per pair, then their median."""
    here = str(Path(__file__).resolve().parent)
    matrix_bytes = n * d * 8
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "corpus.npz")
        saves, deflates, save_ratios, save_peaks = [], [], [], []
        for i in range(rounds):
            pair = []
            for which in ((0, 1) if i % 2 == 0 else (1, 0)):
                if which == 0:
                    took, peak = child(SAVE_CHILD, path, n, d, here)
                    saves.append(float(took))
                    save_peaks.append(int(peak))
                    pair.append(("save", float(took)))
                else:
                    if not os.path.exists(path):
                        child(SAVE_CHILD, path, n, d, here)
                    took = float(child(DEFLATE_CHILD, path)[0])
                    deflates.append(took)
                    pair.append(("deflate", took))
            pair = dict(pair)
            save_ratios.append(pair["save"] / pair["deflate"])
        with zipfile.ZipFile(path) as zf:
            info = zf.getinfo("data.npy")
        print(f"archive {n} x {d}: {os.path.getsize(path) / 2**20:.0f} MiB on disk, member {info.file_size / 2**30:.2f} "
              f"GiB; matrix {matrix_bytes / 2**20:.0f} MiB; {rounds} rounds, alternating order", flush=True)
        print(f"  save_embeddings_npz {spread(saves)} | deflate alone {spread(deflates)} | ratio median "
              f"{statistics.median(save_ratios):.3f} (min {min(save_ratios):.3f}, max {max(save_ratios):.3f}), goal "
              f"<= 1.5 | peak growth {max(save_peaks) / 2**20:.0f} MiB = {max(save_peaks) / matrix_bytes:.2f}x the "
              f"matrix (goal <= 1.5x + one 8 MiB buffer)", flush=True)

        firsts, inflates, load_ratios, load_peaks, again = [], [], [], [], []
        for i in range(rounds):
            pair = {}
            for which in ((0, 1) if i % 2 == 0 else (1, 0)):
                if which == 0:
                    count, first, next_, peak = child(LOAD_CHILD, path, d)
                    assert int(count) == 5
                    pair["load"] = float(first)
                    firsts.append(float(first))
                    again.append(float(next_))
                    load_peaks.append(int(peak))
                else:
                    pair["inflate"] = float(child(INFLATE_CHILD, path)[0])
                    inflates.append(pair["inflate"])
            load_ratios.append(pair["load"] / pair["inflate"])
        print(f"  first question {spread(firsts)} (next {statistics.median(again) * 1e3:.1f} ms) | inflate alone "
              f"{spread(inflates)} | ratio median {statistics.median(load_ratios):.3f} (min {min(load_ratios):.3f}, "
              f"max {max(load_ratios):.3f}), goal <= 1.15 | peak growth {max(load_peaks) / 2**20:.0f} MiB = "
              f"{max(load_peaks) / matrix_bytes:.2f}x the matrix (goal <= 1.3x)", flush=True)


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


def option(name, default):
    return sys.argv[sys.argv.index(name) + 1] if name in sys.argv else default


def main():
    bench_dependency_check()
    cells = [(2_000, 1536), (2_000, 3072), (30_000, 1536), (30_000, 3072), (100_000, 1536)]
    if "--full" in sys.argv:
        cells.append((100_000, 3072))
    if "--archive-only" not in sys.argv:
        for n, d in cells:
            bench_cell(n, d)
            gc.collect()
    rows = int(option("--archive-rows", 30_000))
    bench_archive(rows, 1536, int(option("--rounds", 3)))


if __name__ == "__main__":
    asyncio.run(asyncio.sleep(0))
    main()
