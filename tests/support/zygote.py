"""Child interpreters forked from one parent that imported the agents SDK once.

Most of a fresh interpreter's cost in this suite is `import agents` (seconds of CPU); a child
forked from a parent that has imported it costs milliseconds. `Popen` and `run` here take the
same arguments as subprocess's for `[sys.executable, "-c", code, *args]` and
`[sys.executable, "-m", module, *args]`, and give the same object: pipes, `communicate`, `wait`,
`returncode` (negative for a signal), `send_signal`/`kill` on the child's real pid.

The child is a real, separate process: its pipes are its own descriptors 0, 1 and 2, its
environment and working directory are the caller's (set before it runs anything, `time.tzset()`
included), its program runs as the `__main__` module, and its interpreter ends the ordinary way
(threads joined, atexit, finalisation) when the program ends. What it shares with its siblings is
what the parent imported before forking: the SDK and the modules under it, none of the package's
own modules (some read their environment when imported), and the interpreter's hash seed.

One parent per process that uses it (a pytest worker), started at the first use, ended at exit.
The parent forks only while it has a single thread (checked once the SDK is imported).
"""

from __future__ import annotations

import atexit
import json
import os
import select
import socket
import subprocess
import sys
import threading
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
PRELOAD = ("agents",)


# ----- the forking parent (`python -m tests.support.zygote <fd>`) ---------------------------------

def _serve(control: socket.socket) -> dict:
    """Forks a child per request; returns the request in the child, never in the parent."""
    import signal

    woken_r, woken_w = os.pipe()
    os.set_blocking(woken_r, False)
    os.set_blocking(woken_w, False)
    signal.signal(signal.SIGCHLD, lambda *_: None)
    signal.set_wakeup_fd(woken_w)
    status_of: dict[int, int] = {}  # pid -> the descriptor its exit status is written to
    while True:
        readable = select.select([control, woken_r], [], [])[0]
        if woken_r in readable:
            while True:
                try:
                    if not os.read(woken_r, 512):
                        break
                except BlockingIOError:
                    break
        while status_of:
            try:
                pid, status = os.waitpid(-1, os.WNOHANG)
            except ChildProcessError:
                break
            if pid == 0:
                break
            fd = status_of.pop(pid)
            try:
                os.write(fd, f"{os.waitstatus_to_exitcode(status)}\n".encode())
            except OSError:  # its caller stopped listening
                pass
            os.close(fd)
        if control not in readable:
            continue
        message, fds, _, _ = socket.recv_fds(control, 1 << 22, 4)
        if not message:  # the test process is gone or done
            os._exit(0)
        request = json.loads(message)
        sys.stdout.flush()
        sys.stderr.flush()
        pid = os.fork()
        if pid == 0:
            signal.set_wakeup_fd(-1)
            signal.signal(signal.SIGCHLD, signal.SIG_DFL)
            for fd in (woken_r, woken_w, *status_of.values(), fds[3]):
                os.close(fd)
            control.close()
            for n, fd in enumerate(fds[:3]):
                os.dup2(fd, n)
            for fd in set(fds[:3]):
                if fd > 2:
                    os.close(fd)
            return request
        os.write(fds[3], f"{pid}\n".encode())
        status_of[pid] = fds[3]
        for fd in fds[:3]:
            os.close(fd)


def _become(request: dict) -> None:
    """Turns this forked child into `python <argv>` run with the request's environment and folder."""
    import builtins
    import runpy
    import time
    import types

    os.environ.clear()
    os.environ.update(request["env"])
    time.tzset()
    os.chdir(request["cwd"])
    option, target, *rest = request["argv"]
    main = types.ModuleType("__main__")
    main.__builtins__ = builtins
    sys.modules["__main__"] = main
    if option == "-c":
        sys.argv = ["-c", *rest]
        sys.path[0] = ""
        exec(compile(target, "<string>", "exec"), main.__dict__)
    else:
        sys.argv = ["-m", *rest]  # runpy puts the module's file first, as `python -m` does
        sys.path[0] = os.getcwd()
        runpy._run_module_as_main(target)  # type: ignore[attr-defined]


def _main() -> None:
    control = socket.socket(fileno=int(sys.argv[1]))
    for name in sys.argv[2:]:
        __import__(name)
    if len(os.listdir("/proc/self/task")) != 1:
        sys.exit("the preloaded modules started threads: a fork would copy their locks")
    control.send(b"ready")
    request = _serve(control)
    del control
    _become(request)


# ----- the test process's side --------------------------------------------------------------------

class _Parent:
    def __init__(self) -> None:
        ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        env = {**os.environ, "PYTHONPATH": str(ROOT)}
        self.proc = subprocess.Popen([sys.executable, "-m", "tests.support.zygote", str(theirs.fileno()), *PRELOAD],
                                     cwd=ROOT, env=env, pass_fds=[theirs.fileno()], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        theirs.close()
        self.control, self.pid = ours, os.getpid()
        self.lock = threading.Lock()
        if ours.recv(16) != b"ready":
            self.proc.wait()
            raise RuntimeError(f"the forking parent did not start:\n{self.proc.stderr.read().decode()}")

    def close(self) -> None:
        if os.getpid() != self.pid:
            return
        self.control.close()
        self.proc.wait(60)
        self.proc.stderr.close()


_parent: _Parent | None = None
_parent_lock = threading.Lock()


def _the_parent() -> _Parent:
    global _parent
    with _parent_lock:
        if _parent is None or _parent.pid != os.getpid() or _parent.proc.poll() is not None:
            _parent = _Parent()
            atexit.register(_parent.close)
        return _parent


def _read_line(fd: int) -> bytes:
    out = b""
    while not out.endswith(b"\n"):
        chunk = os.read(fd, 64)
        if not chunk:
            break
        out += chunk
    return out


class Popen(subprocess.Popen):
    """subprocess.Popen for `[sys.executable, "-c" | "-m", ...]`, forked from the preloaded parent."""

    def _execute_child(self, args, executable, preexec_fn, close_fds, pass_fds, cwd, env, startupinfo,
                       creationflags, shell, p2cread, p2cwrite, c2pread, c2pwrite, errread, errwrite, *rest):
        argv = list(args)
        if shell or executable or preexec_fn or pass_fds or len(argv) < 3 or argv[0] != sys.executable \
                or argv[1] not in ("-c", "-m"):
            raise ValueError(f"only [sys.executable, '-c' or '-m', ...] can be forked here: {argv[:2]}")
        request = {"argv": [str(a) for a in argv[1:]], "env": dict(os.environ if env is None else env),
                   "cwd": os.fspath(cwd) if cwd is not None else os.getcwd()}
        status_r, status_w = os.pipe()
        try:
            fds = [p2cread if p2cread != -1 else 0, c2pwrite if c2pwrite != -1 else 1,
                   errwrite if errwrite != -1 else 2, status_w]
            parent = _the_parent()
            with parent.lock:
                socket.send_fds(parent.control, [json.dumps(request).encode()], fds)
            os.close(status_w)
            status_w = -1
            line = _read_line(status_r)
            if not line:
                raise RuntimeError("the forking parent did not fork the child")
            self.pid = int(line)
            self._status = status_r
            self._child_created = True
        except BaseException:
            os.close(status_r)
            raise
        finally:
            if status_w != -1:
                os.close(status_w)
            self._close_pipe_fds(p2cread, p2cwrite, c2pread, c2pwrite, errread, errwrite)

    def _collect(self, timeout: float | None) -> bool:
        if self.returncode is not None:
            return True
        if not select.select([self._status], [], [], timeout)[0]:
            return False
        line = _read_line(self._status)
        os.close(self._status)
        self._status = -1
        self.returncode = int(line) if line else -9  # the parent died: the child was not seen to end
        return True

    def _internal_poll(self, *args, **kwargs):
        self._collect(0)
        return self.returncode

    def _wait(self, timeout):
        if not self._collect(timeout):
            raise subprocess.TimeoutExpired(self.args, timeout)
        return self.returncode

    def __del__(self, *args, **kwargs):
        # The forking parent collects the child's end; nothing is left to reap here.
        if getattr(self, "_status", -1) != -1:
            os.close(self._status)
            self._status = -1


def run(args, *, input=None, capture_output=False, timeout=None, check=False, **kwargs) -> subprocess.CompletedProcess:
    """subprocess.run with the child forked from the preloaded parent."""
    if capture_output:
        kwargs["stdout"] = kwargs["stderr"] = subprocess.PIPE
    if input is not None:
        kwargs["stdin"] = subprocess.PIPE
    with Popen(args, **kwargs) as proc:
        try:
            out, err = proc.communicate(input, timeout=timeout)
        except subprocess.TimeoutExpired as e:
            proc.kill()
            e.output, e.stderr = proc.communicate()
            raise
        except BaseException:
            proc.kill()
            raise
    if check and proc.returncode:
        raise subprocess.CalledProcessError(proc.returncode, args, out, err)
    return subprocess.CompletedProcess(args, proc.returncode, out, err)


if __name__ == "__main__":
    _main()
