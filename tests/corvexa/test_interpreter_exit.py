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

from tests.support import zygote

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
        # Forked from a parent that imported the agents SDK once; it exits as `python -c` would.
        children.append(zygote.Popen([sys.executable, "-c", code, str(folder), delay], cwd=ROOT, env=env,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True))
    for child in children:
        out, err = child.communicate(timeout=120)
        assert child.returncode == 0, (
            f"{case}: exit {child.returncode}"
            f" ({signal.Signals(-child.returncode).name if child.returncode < 0 else ''}):\n{err[-2000:]}")
        assert "Fatal Python error" not in err and "terminate called" not in err, err[-2000:]


# ----- threads inside Python code the library calls, and the host's finalizers -------------------

from tests.support.exit_children import failures, program, run_children  # noqa: E402

MOMENTS = ["0.0", "0.004", "0.03"]

KINFETCH = """
import asyncio, logging, types
from corvexa.utils.kinfetch import run_with_user_context
"""

# The library's coroutine awaits the host's loader coroutine, which lets the GIL go.
IN_COROUTINE = program(KINFETCH + """
async def loader(messages):
    while True:
        let_go()
        await asyncio.sleep(0)
network = types.SimpleNamespace(kinfetch=loader, name="n")
""", "asyncio.run(run_with_user_context(network, None, []))")

# The loader fails; the library logs the failure, and the host's handler lets the GIL go.
IN_ERROR_HANDLING = program(KINFETCH + """
class Slow(logging.Handler):
    def emit(self, record):
        let_go()
logging.getLogger("corvexa.utils.kinfetch").addHandler(Slow())
logging.getLogger("corvexa.utils.kinfetch").propagate = False
def loader(messages):
    raise RuntimeError("the profile service is down")
network = types.SimpleNamespace(kinfetch=loader, name="n")
""", """
try:
    asyncio.run(run_with_user_context(network, None, []))
except Exception:
    pass
""")

ESCALATIONS = """
import dataclasses
from tests.support.stores import Escalations
store = Escalations(os.path.join(folder, "store.json"))
esc = store.module
"""

# The store's records are a host's subclass with a computed property: every save reads it.
IN_RAW_CALLS = program(ESCALATIONS + """
class Computed(esc.Escalation):
    @property
    def resumo_conversa(self):
        let_go()
        return "resumo"

    @resumo_conversa.setter
    def resumo_conversa(self, value):
        pass

store.fill(300)
for key in list(esc._escalations_storage)[::3]:
    old = esc._escalations_storage[key]
    esc._escalations_storage[key] = Computed(**{f.name: getattr(old, f.name) for f in dataclasses.fields(old)})
""", "esc._persist_escalations()")


@pytest.mark.parametrize("case, code", [("coroutine", IN_COROUTINE), ("error handler", IN_ERROR_HANDLING),
                                        ("raw calls", IN_RAW_CALLS)])
def test_exit_while_a_daemon_thread_is_in_python_code_the_library_called(case, code, tmp_path):
    runs = run_children({f"{case} at {m}": (code, m, "none") for m in MOMENTS}, tmp_path)
    assert not failures(runs, dict.fromkeys(runs, "none")), "\n\n".join(failures(runs, dict.fromkeys(runs, "none")))


# A thread parked for good keeps the lock it held; the exit's finalizers that need that lock get
# an error instead of waiting for ever.
STUCK_READING = program(ESCALATIONS + """
store.fill(20)
esc._persist_escalations()
# Lazy imports done now: during the exit they would fail before the lock is reached.
esc._load_escalations()
esc._buscar_escalacao("ESC-20240108-000001")
class Slow(esc.Escalation):
    def __init__(self, *args, **kwargs):
        stay()
esc.Escalation = Slow
""", "esc._load_escalations()", use="""
esc._buscar_escalacao("ESC-20240108-000001")
esc._load_escalations()
""")

STUCK_LIMITER = """
import types
import corvexa.utils.{module} as mod
limiter = mod.{cls}(5, 60)
armed = []
def monotonic():
    if armed:
        stay()
    return 1000.0
mod.time = types.SimpleNamespace(monotonic=monotonic)
limiter.{op}("k0")
armed.append(True)
"""


@pytest.mark.parametrize("finalizer", ["del", "weakref"])
@pytest.mark.parametrize("case", ["store lookup", "Paceguard", "SpendwellLimiter"])
def test_a_lock_held_by_a_parked_thread_raises_in_the_exits_finalizers(case, finalizer, tmp_path):
    if case == "store lookup":
        code = STUCK_READING
    else:
        module, op = ("paceguard", "is_allowed") if case == "Paceguard" else ("spendwell", "check")
        code = program(STUCK_LIMITER.format(module=module, cls=case, op=op), f"limiter.{op}('k1')",
                       use="limiter.reset_all()")
    runs = run_children({m: (code, m, finalizer) for m in ["0.0", "0.02"]}, tmp_path)
    assert not failures(runs, dict.fromkeys(runs, finalizer)), "\n\n".join(failures(runs, dict.fromkeys(runs, finalizer)))
    wanted = "PythonFinalizationError" if sys.version_info >= (3, 13) else "RuntimeError"
    for r in runs.values():
        assert r["finalizer"] and r["finalizer"][0].startswith(wanted) and "stopped for good" in r["finalizer"][0], r


# The limiter's table lock is held inside reset_all() while the GIL is let go.
RESETTING = program("""
from corvexa.utils.paceguard import Paceguard
import corvexa.utils.paceguard as mod
guard = Paceguard(5, 60, max_users=30000)
for i in range(30000):
    guard.is_allowed(f"u{i}")
real = mod.time
class Marking:
    def monotonic(self):
        let_go()
        return real.monotonic()
mod.time = Marking()
""", """
guard.is_allowed("u1")
guard.reset_all()
""", use="guard.reset_all()")


@pytest.mark.parametrize("finalizer", ["del", "weakref"])
def test_exit_inside_reset_all_with_a_finalizer_resetting_the_same_limiter(finalizer, tmp_path):
    runs = run_children({m: (RESETTING, m, finalizer) for m in MOMENTS}, tmp_path)
    assert not failures(runs, dict.fromkeys(runs, finalizer)), "\n\n".join(failures(runs, dict.fromkeys(runs, finalizer)))


@pytest.mark.skipif(not (sys.platform == "linux" and os.uname().machine in ("x86_64", "aarch64")
                         and sys.version_info < (3, 14)), reason="the interpreter's thread end is redirected there")
def test_the_interpreters_thread_end_is_redirected_here():
    # Otherwise only the fallback parking works, which misses Python code the library calls.
    import corvexa._core

    assert corvexa._core._threads_park_at_exit is True
