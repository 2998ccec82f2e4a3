"""How a store's save and lookup times grow with the number of its records (the figures of the
README's scale section), for the escalation store with 10k, 100k and 1M records in one file.

- Save: one process alone rewrites the whole file (`_persist_escalations`).
- Lookup after another worker's save: a second process adds one record and saves; the next
  lookup of this process (`_buscar_escalacao`) reads and merges the whole file again.

Median of 3 runs each (1 at 1M records, which takes minutes and about 4 GB of memory).
Run by hand: python bench/bench_store_scale.py [folder] [sizes, e.g. 10000 100000 1000000]
"""

import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = os.path.dirname(os.path.abspath(__file__))

OTHER_WORKER = """
import sys
sys.path.insert(0, sys.argv[2])
import corvexa.agents.escalation as esc
esc._ESCALATION_STORAGE_PATH = sys.argv[1]
esc._buscar_escalacao("NONE")
print("ready", flush=True)
for line in sys.stdin:
    n = line.strip()
    esc._salvar_escalacao(esc.Escalation(n, "outro", "c", "n", "x", "t", "r", "normal", "pendente"))
    print("saved", flush=True)
"""


def measure(folder: Path, n: int) -> dict:
    import bench_escalation_store

    esc = bench_escalation_store.esc
    file = folder / f"scale-{n}.json"
    esc._ESCALATION_STORAGE_PATH = str(file)
    bench_escalation_store.fill(n)
    esc._persist_escalations()
    runs = 1 if n >= 1_000_000 else 3
    saves = []
    for _ in range(runs):
        t0 = time.perf_counter()
        esc._persist_escalations()
        saves.append(time.perf_counter() - t0)
    other = subprocess.Popen([sys.executable, "-c", OTHER_WORKER, str(file), HERE], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True)
    assert other.stdout.readline().strip() == "ready"
    lookups = []
    for i in range(runs):
        other.stdin.write(f"OTHER-{i}\n")
        other.stdin.flush()
        assert other.stdout.readline().strip() == "saved"
        t0 = time.perf_counter()
        assert esc._buscar_escalacao(f"OTHER-{i}") is not None
        lookups.append(time.perf_counter() - t0)
    other.stdin.close()
    other.wait()
    size = file.stat().st_size
    file.unlink()
    return {"records": n, "file MB": size / 1e6, "save s": statistics.median(saves),
            "lookup after another's save s": statistics.median(lookups)}


def main():
    folder = Path(tempfile.mkdtemp(dir=sys.argv[1] if len(sys.argv) > 1 else None))
    sizes = [int(a) for a in sys.argv[2:]] or [10_000, 100_000, 1_000_000]
    sys.path.insert(0, HERE)
    for n in sizes:
        print(json.dumps(measure(folder, n)), flush=True)


if __name__ == "__main__":
    main()
