"""The long run of the record-store model (tests/support/store_model.py): for both stores, many
seeded schedules of three worker processes of three threads each, hand edits and removals under
the lock, forks and SIGKILLs, each checked against the oracle of confirmed changes.

Run by hand from the repository root:
    python bench/store_model_long.py [seconds per schedule, default 30] [schedules per store, default 10]
Prints each schedule's problems (none: every confirmed change held) and exits 1 when any was found.
"""

import json
import os
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def main() -> int:
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 30.0
    schedules = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    failed = 0
    for kind in ("escalations", "tickets"):
        for seed in range(1, schedules + 1):
            with tempfile.TemporaryDirectory() as folder:
                proc = subprocess.run([sys.executable, "-m", "tests.support.store_model", kind, folder, str(seconds),
                                       str(seed)], cwd=ROOT, capture_output=True, text=True,
                                      env={**os.environ, "PYTHONPATH": ROOT})
            problems = json.loads(proc.stdout) if proc.stdout.strip().startswith("[") else [proc.stderr[-2000:]]
            failed += bool(problems)
            print(json.dumps({"store": kind, "seed": seed, "seconds": seconds, "problems": problems}), flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
