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
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
FINALIZERS = ("none", "atexit", "del", "weakref")
EXIT_BOUND = 10.0  # seconds from the child's last line to its end: more is a hang
SETUP_BOUND = 300.0  # seconds for a child to reach its exit (imports, setup; slow under sanitizers)

PRELUDE = '''
import atexit, os, sys, threading, time, weakref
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
    try:
        use()
        outcome = "returned"
    except BaseException as e:
        outcome = f"{type(e).__name__}: {e}"
    write(2, f"finalizer ran: {outcome}\\n".encode())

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
# uses the store or limiter.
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


def run_one(code: str, folder: Path, delay: str, finalizer: str) -> dict:
    """Runs one child; returns what it did: returncode, stderr, finalizer outcome, hang."""
    folder.mkdir(parents=True, exist_ok=True)
    env = {**os.environ, "PYTHONPATH": str(ROOT)}
    child = subprocess.Popen([sys.executable, "-c", code, str(folder), delay, finalizer], cwd=ROOT, env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    err: list[str] = []
    line: list[str] = []
    reader = threading.Thread(target=lambda: err.append(child.stderr.read()), daemon=True)
    reader.start()
    last = threading.Thread(target=lambda: line.append(child.stdout.readline()), daemon=True)
    last.start()
    last.join(SETUP_BOUND)
    exited = bool(line) and line[0].strip() == "exiting"
    hang = False
    try:
        child.wait(EXIT_BOUND if exited else SETUP_BOUND)
    except subprocess.TimeoutExpired:
        hang = True
        err.append(stacks(child.pid))
        child.kill()
        child.wait()
    reader.join(30)
    last.join(30)
    child.stdout.close()
    child.stderr.close()
    text = "".join(err)
    outcome = [ln.split(": ", 1)[1] for ln in text.splitlines() if ln.startswith("finalizer ran: ")]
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


# Many children share one parent that imports what they need once and forks each of them: a child
# then costs its own setup, not the package's import. The fork happens while the parent has one
# thread (checked); the child runs its program as `python -c` would, as the main module, and its
# interpreter exits the ordinary way when the program ends.
ZYGOTE = '''
import json, os, subprocess, sys, time
spec = json.loads(sys.stdin.read())
for name in spec["preload"]:
    __import__(name)
if os.path.isdir("/proc/self/task") and len(os.listdir("/proc/self/task")) != 1:
    sys.exit("the preloaded modules started threads: a fork would copy their locks")
EXIT_BOUND, SETUP_BOUND = spec["exit_bound"], spec["setup_bound"]
pending, running, results, mine = list(spec["jobs"]), {}, {}, None

def outcome(job, status, hang, err):
    out = open(os.path.join(job["folder"], "stdout"), encoding="utf-8", errors="replace").read()
    err = open(os.path.join(job["folder"], "stderr"), encoding="utf-8", errors="replace").read() + err
    results[job["label"]] = {
        "rc": status, "err": err, "exited": out.split("\\n", 1)[0].strip() == "exiting", "hang": hang,
        "finalizer": [ln.split(": ", 1)[1] for ln in err.splitlines() if ln.startswith("finalizer ran: ")]}

def stacks(pid):
    try:
        out = subprocess.run(["gdb", "-batch", "-p", str(pid), "-ex", "thread apply all bt 30"],
                             capture_output=True, text=True, timeout=120).stdout
    except (OSError, subprocess.SubprocessError):
        return ""
    return "\\n".join(ln for ln in out.splitlines() if ln.startswith(("#", "Thread")))

while pending or running:
    while pending and len(running) < spec["workers"]:
        job = pending.pop(0)
        os.makedirs(job["folder"], exist_ok=True)
        fds = [os.open(os.path.join(job["folder"], n), os.O_WRONLY | os.O_CREAT | os.O_TRUNC) for n in ("stdout", "stderr")]
        sys.stdout.flush()
        sys.stderr.flush()
        pid = os.fork()
        if pid == 0:
            os.dup2(fds[0], 1)
            os.dup2(fds[1], 2)
            mine = job
            break
        for fd in fds:
            os.close(fd)
        running[pid] = [job, time.monotonic(), None]
    if mine is not None:
        break
    for pid, state in list(running.items()):
        job, started, exiting = state
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            del running[pid]
            outcome(job, os.waitstatus_to_exitcode(status), False, "")
            continue
        now = time.monotonic()
        if exiting is None and os.path.getsize(os.path.join(job["folder"], "stdout")):
            state[2] = exiting = now
        if now - (exiting if exiting is not None else started) > (EXIT_BOUND if exiting is not None else SETUP_BOUND):
            err = stacks(pid)
            os.kill(pid, 9)
            _, status = os.waitpid(pid, 0)
            del running[pid]
            outcome(job, os.waitstatus_to_exitcode(status), True, err)
    time.sleep(0.005)

if mine is None:
    print(json.dumps(results), flush=True)
    os._exit(0)
del spec, pending, running, results, fds
sys.argv = ["-c", mine["folder"], mine["delay"], mine["finalizer"]]
exec(compile(mine["code"], "<string>", "exec"), globals())
'''


def run_forked(preload: list[str], jobs: dict[str, tuple[str, str, str]], tmp_path: Path,
               workers: int = 4) -> dict[str, dict]:
    """As run_children, with every child forked from one parent that imported `preload` once."""
    import json

    spec = {"preload": preload, "workers": workers, "exit_bound": EXIT_BOUND, "setup_bound": SETUP_BOUND,
            "jobs": [{"label": label, "code": code, "delay": delay, "finalizer": fin, "folder": str(tmp_path / str(n))}
                     for n, (label, (code, delay, fin)) in enumerate(jobs.items())]}
    env = {**os.environ, "PYTHONPATH": str(ROOT)}
    bound = SETUP_BOUND + (len(jobs) // workers + 1) * (EXIT_BOUND + 130)
    done = subprocess.run([sys.executable, "-c", ZYGOTE], input=json.dumps(spec), cwd=ROOT, env=env,
                          capture_output=True, text=True, timeout=bound)
    assert done.returncode == 0 and done.stdout.strip(), f"the forking parent failed ({done.returncode}):\n{done.stderr}"
    return json.loads(done.stdout.strip().splitlines()[-1])
