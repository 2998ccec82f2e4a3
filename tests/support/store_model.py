"""A seeded random schedule of hosts sharing one record store file, checked against an oracle of
the changes they confirmed.

Worker processes (3 threads each) look records up, hold them for a random pause, change them
(a field, a value nested in a list entry, list entries appended or removed) and save them, and
register new records through the real tool with protocol numbers drawn from a small pool; one
thread now and then forks a child that makes one change of its own (under the sanitizer's runtime,
only while the other threads wait between changes: see work()). Meanwhile the driver edits
and removes records by hand under the store's lock, and SIGKILLs a worker and starts another.
Every change a save returned for is logged as confirmed (with its start and end on the monotonic
clock). At the end the file must hold:

- every confirmed list entry exactly once, unless its own writer removed it after (then none);
  no entry twice, confirmed or not;
- for the field and the nested value: the last confirmed change, or one whose save overlapped it;
- the operator's hand edits of a field no worker changes (a save never writes what it did not change);
- every confirmed registration exactly once, under the number it was confirmed with, unless the
  operator removed it; no registration under two numbers.

    python -m tests.support.store_model <kind> <folder> <seconds> <seed>   # prints the problems found
"""

from __future__ import annotations

import asyncio
import faulthandler
import fcntl
import json
import os
import random
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

from tests.support import zygote  # workers forked from a parent that imported the agents SDK

ROOT = Path(__file__).resolve().parents[2]
NUMBERS = [f"R-{i}" for i in range(6)]
LIST = {"escalations": "observacoes", "tickets": "historico"}
TEXT = {"escalations": "motivo", "tickets": "descricao"}
QUIET_FORKS = "asan" in os.environ.get("LD_PRELOAD", "")  # see work()


def entries(kind: str, data: dict) -> dict:
    if "tenants" in data:
        return {k: e for b in data["tenants"].values() for k, e in b.items()}
    return data if kind == "escalations" else data.get("tickets", {})


# ----- a worker process --------------------------------------------------------------------------

def work(kind: str, file: str, seed: int, seconds: float, log_path: str) -> None:
    import logging

    from tests.support.stores import Escalations, Tickets, register

    logging.disable(logging.WARNING)
    # A worker or child that hangs shows where: the worker's threads are printed (to stderr, which
    # the driver reports) before the driver's own wait would give up, and a child's on SIGUSR1.
    faulthandler.dump_traceback_later(seconds + 90, exit=True)
    faulthandler.register(signal.SIGUSR1, all_threads=True)
    store = (Escalations if kind == "escalations" else Tickets)(file)
    store.draw_from(400)
    m = store.module
    find = m._buscar_escalacao if kind == "escalations" else m._buscar_ticket
    save = m._salvar_escalacao if kind == "escalations" else m._salvar_ticket
    # A forked child opens the log anew: a file object holds a lock of its own while it writes, and
    # one another thread held at the fork stays held in the child for ever.
    log = [open(log_path, "a", buffering=1)]
    log_lock = [threading.Lock()]
    end = time.monotonic() + seconds

    def note(**fields) -> None:
        with log_lock[0]:
            log[0].write(json.dumps(fields) + "\n")

    def one_change(rng: random.Random, token: str, mine: set) -> None:
        number = rng.choice(NUMBERS)
        found = find(number)
        entries_ = getattr(found, LIST[kind])
        changes = []
        for k in range(rng.randint(1, 2)):
            what, tok = rng.random(), f"{token}.{k}"
            if what < 0.4:
                changes.append(["append", tok])
            elif what < 0.6:
                changes.append(["set", tok])
            elif what < 0.8:
                changes.append(["nested", tok])  # the first entry, which is never removed
            else:
                planned = {t for w, t in changes if w == "remove"}
                own = [e["acao"] for e in entries_ if e.get("acao") in mine and e["acao"] not in planned]
                if own:
                    changes.append(["remove", rng.choice(own)])
        # Noted before they are made: another thread holding the same record may write them from
        # then on (a save writes the record as it is), even if this one is killed before its save.
        start = time.monotonic()
        note(number=number, changes=changes, start=start)
        for what, tok in changes:
            if what == "append":
                entries_.append({"acao": tok, "n": 0})
            elif what == "set":
                found.atendente = tok
            elif what == "nested":
                entries_[0]["n"] = tok
            else:
                entries_.remove(next(e for e in entries_ if e.get("acao") == tok))
        time.sleep(rng.random() * 0.03)  # held between the lookup and the save
        save(found)
        note(number=number, changes=changes, start=start, end=time.monotonic(), confirmed=True)
        for what, tok in changes:
            if what == "append":
                mine.add(tok)
            elif what == "remove":
                mine.discard(tok)

    # The sanitizer's runtime (GCC 12's libasan) does not make fork() safe while another thread is
    # inside its allocator: the child can inherit one of its locks held and wait on it for ever.
    # There a worker forks only while its other threads wait at the top of their loop; elsewhere
    # it forks whatever they are doing (in a save, holding the file's lock, ...).
    quiet = {"wanted": False, "waiting": 0, "ended": 0}
    quiet_cv = threading.Condition()

    def between_changes() -> None:
        if not QUIET_FORKS:
            return
        with quiet_cv:
            if quiet["wanted"]:
                quiet["waiting"] += 1
                quiet_cv.notify_all()
                quiet_cv.wait_for(lambda: not quiet["wanted"])
                quiet["waiting"] -= 1

    def fork() -> int:
        if not QUIET_FORKS:
            return os.fork()
        with quiet_cv:
            quiet["wanted"] = True
            quiet_cv.wait_for(lambda: quiet["waiting"] + quiet["ended"] == len(threads) - 1)
            try:
                return os.fork()
            finally:
                quiet["wanted"] = False
                quiet_cv.notify_all()

    def thread(t: int) -> None:
        try:
            changes(t)
        finally:
            with quiet_cv:
                quiet["ended"] += 1
                quiet_cv.notify_all()

    def changes(t: int) -> None:
        rng = random.Random(seed * 10 + t)
        mine: set = set()
        i = 0
        while time.monotonic() < end:
            if t:
                between_changes()
            i += 1
            token = f"{os.getpid()}.{t}.{i}"
            if rng.random() < 0.15:
                got = asyncio.run(register(store, 1, token))
                for number, text in got["confirmed"].items():
                    note(registered=number, text=text, end=time.monotonic(), confirmed=True)
            elif t == 0 and rng.random() < 0.04:
                pid = fork()
                if pid == 0:  # one change of its own, then gone
                    log_lock[0] = threading.Lock()  # another thread may have held the parent's
                    log[0] = open(log_path, "a", buffering=1)
                    code = 0
                    try:
                        one_change(random.Random(seed * 1000 + i), f"{token}.child", set())
                    except BaseException:
                        code = 1
                    finally:
                        log[0].flush()
                        os._exit(code)
                forked_at = time.monotonic()
                while not (ended := os.waitpid(pid, os.WNOHANG))[0] and time.monotonic() < forked_at + 60:
                    time.sleep(0.005)
                status = ended[1]
                if not ended[0]:
                    os.kill(pid, signal.SIGUSR1)
                    time.sleep(1)
                    os.kill(pid, signal.SIGKILL)
                    os.waitpid(pid, 0)
                    note(failure=f"a forked child {pid} did not end within 60 s (its threads: the worker's stderr)")
                note(forked=pid, start=forked_at, end=time.monotonic())
                if status:
                    note(failure=f"a forked child failed ({status})")
            else:
                one_change(rng, token, mine)

    threads = [threading.Thread(target=thread, args=(t,)) for t in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print("done", flush=True)


# ----- the driver and its oracle ---------------------------------------------------------------

def under_lock(file: Path, change) -> None:
    """An operator's edit: the whole file read, changed and replaced atomically under the store's lock."""
    with open(f"{file}.lock", "a+") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        data = json.loads(file.read_text("utf-8"))
        change(data)
        tmp = file.parent / "by-hand.tmp"
        tmp.write_text(json.dumps(data, indent=2, ensure_ascii=False), "utf-8")
        os.replace(tmp, file)


def seed_file(kind: str, file: Path) -> None:
    code = f"""
import sys
from datetime import datetime
sys.path.insert(0, {str(ROOT)!r})
from tests.support.stores import Escalations, Tickets
store = (Escalations if {kind!r} == "escalations" else Tickets)({str(file)!r})
m = store.module
for n in {NUMBERS!r}:
    r = (m.Escalation(n, "texto", "c", "n", "x", "t", "r", "normal", "pendente") if {kind!r} == "escalations"
         else m.Ticket(n, "duvida", "texto", "x@x.com"))
    r.atendente = "inicial"
    setattr(r, {LIST[kind]!r}, [{{"acao": "h0", "n": "inicial"}}])
    (m._salvar_escalacao if {kind!r} == "escalations" else m._salvar_ticket)(r)
"""
    zygote.run([sys.executable, "-c", code], cwd=ROOT, check=True, env={**os.environ, "PYTHONPATH": str(ROOT)})


def run(kind: str, folder: Path, seconds: float, seed: int) -> list[str]:
    """Runs the schedule; returns the problems the oracle found (none: all held)."""
    rng = random.Random(seed)
    file = folder / "store.json"
    logs = folder / "logs"
    logs.mkdir(parents=True, exist_ok=True)
    seed_file(kind, file)
    env = {**os.environ, "PYTHONPATH": str(ROOT)}

    def start(n: int) -> subprocess.Popen:
        return zygote.Popen([sys.executable, "-m", "tests.support.store_model", "work", kind, str(file),
                                 str(seed * 100 + n), str(seconds), str(logs / f"w{n}.log")],
                                cwd=ROOT, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    workers = [start(n) for n in range(3)]
    hand: list[dict] = []
    end = time.monotonic() + seconds
    killed = False
    n = 3
    while time.monotonic() < end:
        time.sleep(rng.random() * seconds / 8)
        what = rng.random()
        if not killed and what < 0.2:  # a worker killed mid-work, another started
            victim = workers.pop(rng.randrange(len(workers)))
            victim.send_signal(signal.SIGKILL)
            victim.communicate()
            hand.append({"killed": victim.pid, "at": time.monotonic()})
            workers.append(start(n))
            n += 1
            killed = True
            continue
        token = f"hand.{len(hand)}"
        if what < 0.6:
            number = rng.choice(NUMBERS)
            under_lock(file, lambda d: entries(kind, d)[number].__setitem__("prioridade", token))
            hand.append({"set": number, "token": token, "at": time.monotonic()})
        else:
            def remove(d):
                registered = [k for k in entries(kind, d) if k not in NUMBERS]
                if registered:
                    gone = rng.choice(registered)
                    del entries(kind, d)[gone]
                    hand.append({"removed": gone, "at": time.monotonic()})
            under_lock(file, remove)
    problems, errs = [], []
    for w in workers:
        out, err = w.communicate(timeout=seconds + 120)
        if w.returncode != 0:
            problems.append(f"a worker failed: {err[-8000:]}")
        elif err.strip():
            errs.append(f"stderr of worker {w.pid} (its forked children's included): {err[-8000:]}")
    problems += check(kind, file, logs, hand)
    return problems + errs if problems else []


def check(kind: str, file: Path, logs: Path, hand: list[dict]) -> list[str]:
    lines = [json.loads(line) for p in sorted(logs.iterdir()) for line in p.read_text().splitlines() if line.strip()]
    final = entries(kind, json.loads(file.read_text("utf-8")))
    problems = [f"failure: {line['failure']}" for line in lines if "failure" in line]
    # Registrations.
    removed = {h["removed"] for h in hand if "removed" in h}
    texts: dict = {}
    for number, entry in final.items():
        if number not in NUMBERS:
            texts.setdefault(entry[TEXT[kind]], []).append(number)
    problems += [f"registration {t!r} held under {ns}" for t, ns in texts.items() if len(ns) > 1]
    for line in lines:
        if "registered" in line and line["registered"] not in removed:
            got = final.get(line["registered"], {}).get(TEXT[kind])
            if got != line["text"]:
                problems.append(f"confirmed registration {line['registered']} ({line['text']!r}) holds {got!r}")
    # Records changed by the workers.
    confirmed = [line for line in lines if line.get("confirmed") and "changes" in line]
    intents = {tok: line for line in lines if "changes" in line for _, tok in line["changes"]}
    # Removals a SIGKILL cut short: made on a record the worker's other threads may hold too (their
    # saves write it as it is), or in a save that may have written them before the worker could log
    # that it returned; the entry may rightly be gone.
    killed = {str(h["killed"]) for h in hand if "killed" in h}
    confirmed_out = {tok for line in confirmed for what, tok in line["changes"] if what == "remove"}
    cut_short = {tok for line in lines if "changes" in line and not line.get("confirmed")
                 for what, tok in line["changes"]
                 if what == "remove" and tok not in confirmed_out and tok.split(".")[0] in killed}
    for number in NUMBERS:
        entry = final.get(number)
        if entry is None:
            problems.append(f"{number} is gone")
            continue
        listed = [e.get("acao") for e in entry[LIST[kind]]]
        problems += [f"{number}: entry {a} held {listed.count(a)} times" for a in set(listed) if listed.count(a) > 1]
        mine = [c for line in confirmed if line["number"] == number for c in line["changes"]]
        appended = {tok for what, tok in mine if what == "append"}
        taken_out = {tok for what, tok in mine if what == "remove"}
        for tok in appended - taken_out:
            if tok not in listed and tok not in cut_short:
                problems.append(f"{number}: confirmed entry {tok} is missing")
        for tok in taken_out:
            if tok in listed:
                problems.append(f"{number}: entry {tok}, removed by a confirmed save, is back")
        for what, value in (("set", entry["atendente"]), ("nested", entry[LIST[kind]][0].get("n"))):
            changes = [(line["end"], tok) for line in confirmed if line["number"] == number
                       for w, tok in line["changes"] if w == what]
            if not changes:
                if value != "inicial" and value not in intents:
                    problems.append(f"{number}: {what} holds {value!r}, which nobody wrote")
                continue
            last_end, last = max(changes)
            if value != last and not (value in intents and intents[value]["start"] < last_end):
                problems.append(f"{number}: {what} holds {value!r}, not the last confirmed {last!r}")
        edits = [h for h in hand if h.get("set") == number]
        if edits and entry["prioridade"] != edits[-1]["token"]:
            problems.append(f"{number}: the hand edit {edits[-1]['token']} was overwritten ({entry['prioridade']!r})")
    return problems


if __name__ == "__main__":
    if sys.argv[1] == "work":
        kind, file, seed, seconds, log = sys.argv[2:]
        work(kind, file, int(seed), float(seconds), log)
    else:
        kind, folder, seconds, seed = sys.argv[1:]
        found = run(kind, Path(folder), float(seconds), int(seed))
        print(json.dumps(found, indent=2))
        sys.exit(1 if found else 0)
