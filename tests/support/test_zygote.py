"""The forked children stand in for `python -c` and `python -m`: what the suite relies on."""

from __future__ import annotations

import os
import signal
import subprocess
import sys

import pytest

from tests.support import zygote

PROGRAM = """
import atexit, json, os, sys, time
atexit.register(lambda: print("atexit ran", flush=True))
print(json.dumps({"argv": sys.argv, "main": __name__, "cwd": os.getcwd(), "pid": os.getpid(), "env": os.environ.get("ZYGOTE_PROBE"),
                  "gone": os.environ.get("ZYGOTE_GONE"), "hour": time.localtime(0).tm_hour, "stdin": sys.stdin.readline()}))
sys.exit(int(sys.argv[1]))
"""


def test_a_child_runs_as_its_own_main_program_with_the_callers_environment(tmp_path, monkeypatch):
    import json

    monkeypatch.setenv("ZYGOTE_GONE", "set in the caller only")
    env = {k: v for k, v in os.environ.items() if k != "ZYGOTE_GONE"}
    done = zygote.run([sys.executable, "-c", PROGRAM, "7", "x"], cwd=tmp_path, input="line\n", capture_output=True,
                      text=True, timeout=120, env={**env, "ZYGOTE_PROBE": "yes", "TZ": "UTC-3"})
    first, last = done.stdout.splitlines()
    got = json.loads(first)
    assert done.returncode == 7 and last == "atexit ran", done
    assert got == {"argv": ["-c", "7", "x"], "main": "__main__", "cwd": str(tmp_path), "pid": got["pid"],
                   "env": "yes", "gone": None, "hour": 3, "stdin": "line\n"}
    assert got["pid"] != os.getpid()


def test_a_module_runs_as_main_and_an_uncaught_exception_exits_1(tmp_path):
    done = zygote.run([sys.executable, "-m", "tests.support.stores", "escalations", str(tmp_path / "s.json"), "nope"],
                      capture_output=True, text=True, timeout=120)
    assert done.returncode == 1 and "unknown command 'nope'" in done.stderr
    with pytest.raises(subprocess.CalledProcessError):
        zygote.run([sys.executable, "-c", "raise ValueError"], capture_output=True, timeout=120, check=True)


def test_a_child_can_be_waited_for_with_a_bound_and_killed():
    child = zygote.Popen([sys.executable, "-c", "import sys, time; print('up', flush=True); time.sleep(600)"],
                         stdout=subprocess.PIPE, text=True)
    assert child.stdout.readline() == "up\n"
    with pytest.raises(subprocess.TimeoutExpired):
        child.wait(0.05)
    assert child.poll() is None
    child.send_signal(signal.SIGKILL)
    assert child.wait(120) == -signal.SIGKILL
    child.stdout.close()


def test_only_python_children_are_forked():
    with pytest.raises(ValueError):
        zygote.Popen(["/bin/true"])
