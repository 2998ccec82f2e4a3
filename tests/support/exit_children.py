"""Child processes that exit while daemon threads are inside library calls.

A child runs `setup`, defines `use()` (what its finalizer does with the same store or limiter),
starts a daemon thread repeating `call`, waits until host code run from inside the call has set
the `inside` marker, registers the finalizer, sleeps for its exit moment and lets the interpreter
exit. The finalizer is one of FINALIZERS: none, an atexit handler, a __del__ run by the exit's
final collection, or a weakref callback run by it. It reports on stderr what `use()` gave.

Host code given to the library calls `let_go()` (the marker, then the GIL let go briefly) or
`stay()` (the marker, then the thread never comes back from that call until the exit)."""

from __future__ import annotations

import os
import signal
import subprocess
import sys
import textwrap
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

from tests.support import zygote

ROOT = Path(__file__).resolve().parents[2]
FINALIZERS = ("none", "atexit", "del", "weakref")
EXIT_BOUND = 10.0  # seconds from the child's last line to its end: more is a hang...
# ...unless the child is still working: on a machine whose cores are shared by many processes (CI's
# passes side by side on two cores) an exit that needs a second of CPU can take more than ten of
# wall time. A child still alive after EXIT_BOUND is a hang when it used next to no CPU over the
# last IDLE_SAMPLE seconds (it waits for something that never comes), and in any case once
# EXIT_CAP seconds have passed (it spins, or a waiter never gets its turn).
IDLE_SAMPLE = 2.0
EXIT_CAP = 120.0
SETUP_BOUND = 300.0  # seconds for a child to reach its exit (imports, setup; slow under sanitizers)

PRELUDE = '''
import atexit, gc, os, sys, threading, time, weakref
folder, delay, finalizer = sys.argv[1], float(sys.argv[2]), sys.argv[3]
inside = threading.Event()

def let_go():
    inside.set()
    time.sleep(0.001)

def stay():
    inside.set()
    while True:
        time.sleep(0.01)
'''

MAIN = '''
def report(use, write=os.write):
    # A __del__ or weakref callback that an ordinary collection ran before the exit does not
    # count: the case is the exit's final collection.
    early = finalizer in ("del", "weakref") and not sys.is_finalizing()
    try:
        use()
        outcome = "returned"
    except BaseException as e:
        outcome = f"{type(e).__name__}: {e}"
    write(2, f"finalizer ran{' before the exit' if early else ''}: {outcome}\\n".encode())

class Late:
    def __init__(self, use):
        self.use, self.me = use, self

    def __del__(self):
        if self.use is not None:
            report(self.use)

keep = []

def work():
    held = keep  # the daemon thread's frame, never freed, keeps the weakref alive
    while True:
{call}
        if finalizer == "atexit":
            # The atexit handler runs while this thread still loops, and waits for the lock the
            # call holds. Python's locks are not fair: a thread that lets a lock go and takes it
            # again at once can keep a waiter out for as long as it loops, which a loaded machine
            # turns into a hang. A host thread pauses between calls; so does this one.
            time.sleep(0.001)

# Only the call sets the marker: setup may have run the same host code (saving a store of the
# host's records reads their properties).
inside.clear()
threading.Thread(target=work, daemon=True).start()
if not inside.wait(SETUP):
    os._exit(3)
if finalizer == "atexit":
    atexit.register(report, use)
time.sleep(delay)
print("exiting", flush=True)
# Garbage left for the exit's collection: a cycle whose __del__, or whose weakref's callback,
# uses the store or limiter. Automatic collections stop here: one started by an allocation in
# the exit's atexit handlers (the host's own work, which the handler below stands for) would
# find the garbage before the exit begins, while a thread that stays inside a call still runs,
# not parked, and its lock is rightly waited for (for ever: that thread never comes back).
if finalizer in ("del", "weakref"):
    atexit.register(lambda: [[] for _ in range(2000)])
    gc.set_threshold(0)
if finalizer == "del":
    Late(use)
elif finalizer == "weakref":
    keep.append(weakref.ref(Late(None), lambda _ref, use=use: report(use)))
'''

FAULTS = ("Fatal Python error", "terminate called", "AddressSanitizer", "runtime error:", "LeakSanitizer",
          "Segmentation fault", "Critical nanobind error", "exception not rethrown")


def program(setup: str, call: str, use: str = "pass") -> str:
    body = textwrap.indent(textwrap.dedent(call).strip(), " " * 8)
    return (PRELUDE + textwrap.dedent(setup) + "\ndef use():\n" + textwrap.indent(textwrap.dedent(use).strip(), "    ")
            + "\n" + MAIN.replace("{call}", body).replace("SETUP", repr(SETUP_BOUND)))


def stacks(pid: int) -> str:
    """The hung child's native stacks, when gdb is there to tell them."""
    try:
        out = subprocess.run(["gdb", "-batch", "-p", str(pid), "-ex", "thread apply all bt 30"],
                             capture_output=True, text=True, timeout=120).stdout
    except (OSError, subprocess.SubprocessError):
        return ""
    return "\n".join(ln for ln in out.splitlines() if ln.startswith(("#", "Thread")))


def _ended(child, timeout: float) -> bool:
    try:
        child.wait(timeout)
        return True
    except subprocess.TimeoutExpired:
        return False


def _cpu_seconds(pid: int) -> float:
    """User and system time of the process so far, all its threads; 0 once it is gone."""
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii") as stat:
            fields = stat.read().rpartition(")")[2].split()
    except OSError:
        return 0.0
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def wait_for_exit(child) -> bool:
    """Whether the child ended without hanging, once it has said it is exiting (see EXIT_BOUND)."""
    if _ended(child, EXIT_BOUND):
        return True
    deadline = time.monotonic() + EXIT_CAP - EXIT_BOUND
    while time.monotonic() < deadline:
        before = _cpu_seconds(child.pid)
        if _ended(child, IDLE_SAMPLE):
            return True
        if _cpu_seconds(child.pid) - before < 0.05 * IDLE_SAMPLE:
            return False
    return _ended(child, 0)


def run_one(code: str, folder: Path, delay: str, finalizer: str) -> dict:
    """Runs one child; returns what it did: returncode, stderr, finalizer outcome, hang."""
    folder.mkdir(parents=True, exist_ok=True)
    env = {**os.environ, "PYTHONPATH": str(ROOT)}
    # Forked from a parent that imported the agents SDK once: still its own process, which runs its
    # program as the main module and exits through the interpreter's finalisation.
    child = zygote.Popen([sys.executable, "-c", code, str(folder), delay, finalizer], cwd=ROOT, env=env,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    err: list[str] = []
    line: list[str] = []
    reader = threading.Thread(target=lambda: err.append(child.stderr.read()), daemon=True)
    reader.start()
    last = threading.Thread(target=lambda: line.append(child.stdout.readline()), daemon=True)
    last.start()
    last.join(SETUP_BOUND)
    exited = bool(line) and line[0].strip() == "exiting"
    hang = not (wait_for_exit(child) if exited else _ended(child, SETUP_BOUND))
    if hang:
        err.append(stacks(child.pid))
        child.kill()
        child.wait()
    reader.join(30)
    last.join(30)
    child.stdout.close()
    child.stderr.close()
    text = "".join(err)
    # The report is one write, but it may land in the middle of a line another thread is writing
    # (a traceback of the looping thread, whose work the exit refused).
    outcome = [ln.split("finalizer ran: ", 1)[1] for ln in text.splitlines() if "finalizer ran: " in ln]
    return {"rc": child.returncode, "err": text, "exited": exited, "hang": hang, "finalizer": outcome}


def describe(r: dict) -> str:
    rc = r["rc"]
    what = "hang" if r["hang"] else f"exit {rc}" + (f" ({signal.Signals(-rc).name})" if rc < 0 else "")
    return f"{what}; reached the exit: {r['exited']}; finalizer: {r['finalizer']}\n{r['err'][-12000:]}"


def failures(runs: dict[str, dict], finalizer_of: dict[str, str]) -> list[str]:
    """What went wrong in each run: not at the exit, a hang, a signal or abort, a fault report, a
    finalizer that did not run."""
    out = []
    for label, r in runs.items():
        bad = (r["hang"] or r["rc"] != 0 or not r["exited"] or any(f in r["err"] for f in FAULTS)
               or (finalizer_of[label] != "none" and not r["finalizer"]))
        if bad:
            out.append(f"{label}: {describe(r)}")
    return out


def run_children(jobs: dict[str, tuple[str, str, str]], tmp_path: Path, workers: int = 4) -> dict[str, dict]:
    """jobs: label -> (program, exit moment, finalizer); run in parallel."""
    with ThreadPoolExecutor(workers) as pool:
        futures = {label: pool.submit(run_one, code, tmp_path / str(n), delay, fin)
                   for n, (label, (code, delay, fin)) in enumerate(jobs.items())}
        return {label: f.result() for label, f in futures.items()}
