"""A daemon thread inside a library call that let the GIL go when the interpreter exits: the
process exits cleanly (the thread never runs Python-touching code after)."""

from __future__ import annotations

import os
import signal
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]

# Each case: what the child sets up, then the call its daemon thread repeats until the exit.
# The store and the archive are large enough that each call spends most of its time without the GIL.
CASES = {
    "store save": (
        """
        from tests.support.stores import Escalations
        store = Escalations(os.path.join(folder, "store.json"))
        store.fill(10000)
        """,
        "store.save()",
    ),
    "archive save": (
        """
        import corvexa.agents.knowledge as k
        rows = [{"embedding": [0.25 + i] * 256, "chunk": {"source": "a.md", "content": "texto " * 80}}
                for i in range(1000)]
        """,
        "k.save_embeddings_npz(rows, os.path.join(folder, 'c.npz'))",
    ),
    "archive load": (
        """
        import corvexa.agents.knowledge as k
        k.save_embeddings_npz([{"embedding": [0.5 + i] * 256, "chunk": {"content": "texto " * 80}}
                               for i in range(1000)], os.path.join(folder, "c.npz"))
        """,
        "k._load_embeddings_from_path(os.path.join(folder, 'c.npz'))",
    ),
    "user from csv": (
        """
        from pathlib import Path
        from corvexa.utils.kinfetch import load_user_from_csv
        csv_file = Path(folder) / "users.csv"
        csv_file.write_text("user_id,email,nome\\n" + "".join(f"u{i},u{i}@example.com,Nome {i}\\n"
                                                          for i in range(50000)), encoding="utf-8")
        """,
        "load_user_from_csv(csv_file, 'email', 'ninguem@example.com')",
    ),
    "rate limiter reset": (
        """
        from corvexa.utils.paceguard import Paceguard
        guard = Paceguard(5, 60, max_users=150000)
        for i in range(150000):
            guard.is_allowed(f"u{i}")
        """,
        "guard.reset_all()",
    ),
}

CHILD = """
import os, sys, threading, time
folder = sys.argv[1]
{setup}
running = threading.Event()

def work():
    while True:
        running.set()
        {call}

threading.Thread(target=work, daemon=True).start()
running.wait()
time.sleep(float(sys.argv[2]))
"""

# Exits at several points of the calls: one of them lands inside a call without the GIL.
DELAYS = ["0.0", "0.005", "0.02", "0.06"]


@pytest.mark.parametrize("case", list(CASES))
def test_interpreter_exits_cleanly_under_a_daemon_thread_in_a_call(case, tmp_path):
    setup, call = CASES[case]
    code = CHILD.format(setup=textwrap.dedent(setup), call=call)
    env = {**os.environ, "PYTHONPATH": str(ROOT)}
    children = []
    for n, delay in enumerate(DELAYS):
        folder = tmp_path / str(n)
        folder.mkdir()
        children.append(subprocess.Popen([sys.executable, "-c", code, str(folder), delay], cwd=ROOT, env=env,
                                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True))
    for child in children:
        out, err = child.communicate(timeout=120)
        assert child.returncode == 0, (
            f"{case}: exit {child.returncode}"
            f" ({signal.Signals(-child.returncode).name if child.returncode < 0 else ''}):\n{err[-2000:]}")
        assert "Fatal Python error" not in err and "terminate called" not in err, err[-2000:]
