"""The event loop during the first document question after warm-up, as a fresh worker meets it.

Each round runs tests/support/first_question.py in a new child process (cold imports, as a worker
just started): the example client's network is built, `await net.warm_rag_corpora()` runs as a
host's start-up does, then a ticker task sleeps 5 ms at a time while the knowledge tool answers its
first question (embeddings and answer from the scripted OpenAI-compatible server on 127.0.0.1).
Reported: the ticker's longest stall during that question (goal <= 50 ms), the question's wall
time, the same during warm-up, and the worker's resident memory after the question.

Run by hand: python bench/bench_first_question.py [--rounds R]
"""

import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent


def one_round():
    from tests.corvexa.test_network_end_to_end import CLIENT, EXAMPLE

    with tempfile.TemporaryDirectory() as root:
        shutil.copytree(EXAMPLE, Path(root) / CLIENT)
        out = subprocess.run([sys.executable, "-m", "tests.support.first_question", root], capture_output=True,
                             text=True, cwd=REPO, env={**os.environ, "PYTHONPATH": str(REPO)})
        if out.returncode:
            raise RuntimeError(out.stderr)
        return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    sys.path.insert(0, str(REPO))
    rounds = int(sys.argv[sys.argv.index("--rounds") + 1]) if "--rounds" in sys.argv else 5
    results = [one_round() for _ in range(rounds)]

    def ms(key):
        values = [r[key] * 1e3 for r in results]
        return f"median {statistics.median(values):.1f} ms, max {max(values):.1f} ms"

    print(f"first question after warm-up, {rounds} fresh workers:")
    print(f"  longest loop stall: {ms('stall')} (goal <= 50 ms); question took {ms('took')}")
    print(f"  during warm-up: longest stall {ms('warm_stall')}, took {ms('warm_took')}")
    print(f"  worker RSS after the question: median {statistics.median(r['rss'] for r in results) / 2**20:.0f} MiB; "
          f"scikit-learn imported: {sorted({r['sklearn'] for r in results})}")


if __name__ == "__main__":
    main()
