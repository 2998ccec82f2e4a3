"""The escalation and ticket stores as hosts run them: several processes on one file, a full file
system, writers killed mid-save, files that are not regular, modes chosen by the operator."""

from __future__ import annotations

import json
import logging
import os
import shutil
import signal
import stat
import subprocess
import sys
import textwrap
import time
from datetime import datetime, timedelta
from pathlib import Path

import pytest

import corvexa.agents.escalation as esc
from corvexa.agents.feedback import storage as st
# Host processes are forked from a parent that imported the agents SDK once (a fresh interpreter
# costs seconds of CPU, a fork milliseconds); each is still its own process with its own
# environment, importing the package's modules itself.
from tests.support import zygote

ROOT = Path(__file__).resolve().parents[3]
KINDS = ["escalations", "tickets"]


def held(kind: str, path: Path) -> dict:
    """Number -> text of every record the file holds."""
    data = json.loads(path.read_text("utf-8"))
    if "tenants" in data:
        buckets = data["tenants"].values()
    else:
        buckets = [data] if kind == "escalations" else [data.get("tickets", {})]
    field = "motivo" if kind == "escalations" else "descricao"
    return {k: e[field] for b in buckets for k, e in b.items()}


def worker(kind: str, file: Path, *args: str, env: dict | None = None) -> subprocess.Popen:
    return zygote.Popen([sys.executable, "-m", "tests.support.stores", kind, str(file), *args], cwd=ROOT,
                            env={**os.environ, **(env or {})}, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)


def result(proc: subprocess.Popen) -> dict:
    out, err = proc.communicate(timeout=180)
    assert proc.returncode == 0, err
    return json.loads(out.strip().splitlines()[-1])


class InProcess:
    """This process's store of one kind, bound to `file`, emptied first."""

    def __init__(self, kind: str, file: Path, monkeypatch):
        self.kind, self.file = kind, file
        if kind == "escalations":
            monkeypatch.setattr(esc, "_escalations_storage", {})
            monkeypatch.setattr(esc, "_tenants_escalations", {})
            monkeypatch.setattr(esc, "_ESCALATION_STORAGE_PATH", str(file))
        else:
            monkeypatch.setattr(st, "_tickets_storage", {})
            monkeypatch.setattr(st, "_tenants_tickets", {})
            monkeypatch.setattr(st, "_path_stores", {})
            monkeypatch.setattr(st, "_storage_path", file)

    def record(self, number: str, text: str, updated: datetime):
        if self.kind == "escalations":
            return esc.Escalation(number, text, "solicitacao", "Ana", "ana@x.com", "email", "", "normal", "pendente",
                                  updated, updated)
        return st.Ticket(number, "duvida", text, "ana@x.com", data_criacao=updated, data_atualizacao=updated)

    def save(self, record) -> None:
        (esc._salvar_escalacao if self.kind == "escalations" else st._salvar_ticket)(record)

    def find(self, number: str):
        return (esc._buscar_escalacao if self.kind == "escalations" else st._buscar_ticket)(number)

    def load(self) -> None:
        if self.kind == "escalations":
            esc._load_escalations()
        else:
            st._buscar_ticket("NONE")


@pytest.mark.parametrize("kind", KINDS)
def test_processes_sharing_one_file_lose_no_record(kind, tmp_path):
    """Four processes register through the real tools into one file, drawing protocol numbers from
    a pool small enough that they draw each other's: every confirmed record is in the file, under
    its own number, with its own text."""
    file = tmp_path / "store.json"
    procs = [worker(kind, file, "register", "40", f"p{i}", "240") for i in range(4)]
    confirmed: dict = {}
    for proc in procs:
        got = result(proc)
        assert got["not saved"] == [] and not set(got["confirmed"]) & set(confirmed)
        confirmed.update(got["confirmed"])
    assert len(confirmed) == 160
    assert held(kind, file) == confirmed


SAVE_IN_ANOTHER_PROCESS = """
import sys
from datetime import datetime
from tests.support.stores import Escalations, Tickets
kind, file, number = sys.argv[1:]
store = (Escalations if kind == "escalations" else Tickets)(file)
m = store.module
found = m._buscar_escalacao(number) if kind == "escalations" else m._buscar_ticket(number)
found.status = "em_atendimento"
found.data_atualizacao = datetime(2030, 1, 1)
save = m._salvar_escalacao if kind == "escalations" else m._salvar_ticket
save(found)
other = (m.Escalation("OTHER-1", "da outra", "c", "n", "x", "t", "r", "normal", "pendente")
         if kind == "escalations" else m.Ticket("OTHER-1", "duvida", "da outra", "x@x.com"))
save(other)
"""


@pytest.mark.parametrize("kind", KINDS)
def test_lookups_see_what_another_process_saved_and_the_later_update_wins(kind, tmp_path, monkeypatch):
    file = tmp_path / "store.json"
    here = InProcess(kind, file, monkeypatch)
    mine = here.record("MINE-1", "daqui", datetime(2024, 1, 8, 9, 30))
    here.save(mine)
    zygote.run([sys.executable, "-c", SAVE_IN_ANOTHER_PROCESS, kind, str(file), "MINE-1"], cwd=ROOT, check=True,
                   env={**os.environ, "PYTHONPATH": str(ROOT)})
    assert here.find("OTHER-1") is not None
    assert here.find("MINE-1").status == "em_atendimento"  # the other process's version is later
    # A copy older than the file's does not win at the next save.
    here.save(here.record("MINE-2", "outro daqui", datetime(2024, 1, 8, 9, 31)))
    on_disk = json.loads(file.read_text("utf-8"))
    bucket = on_disk if kind == "escalations" else on_disk["tickets"]
    assert sorted(bucket) == ["MINE-1", "MINE-2", "OTHER-1"] and bucket["MINE-1"]["status"] == "em_atendimento"


class Host:
    """A long-lived host process on one store file, driven one command at a time (tests.support.stores serve)."""

    def __init__(self, kind: str, file: Path, env: dict | None = None):
        self.proc = zygote.Popen([sys.executable, "-m", "tests.support.stores", kind, str(file), "serve"], cwd=ROOT,
                                     env={**os.environ, **(env or {})}, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        assert self.proc.stdout.readline().strip() == "ready", self.proc.communicate()[1]

    def send(self, **command) -> None:
        self.proc.stdin.write(json.dumps(command) + "\n")
        self.proc.stdin.flush()

    def reply(self):
        line = self.proc.stdout.readline()
        assert line, self.proc.communicate()[1]
        return json.loads(line)

    def __call__(self, **command):
        self.send(**command)
        return self.reply()

    def close(self) -> None:
        if self.proc.returncode is not None:  # ended already (its failure was shown)
            return
        self.proc.stdin.close()
        code, err = self.proc.wait(timeout=60), self.proc.stderr.read()
        self.proc.stdout.close()
        self.proc.stderr.close()
        assert code == 0, err


@pytest.fixture
def hosts():
    started: list[Host] = []

    def start(kind: str, file: Path, env: dict | None = None) -> Host:
        started.append(Host(kind, file, env))
        return started[-1]

    yield start
    for host in started:
        host.close()


@pytest.fixture
def slow_smtp(tmp_path):
    """An SMTP server on loopback that takes 0.3 s per message, and the settings that point at it."""
    import trustme

    from tests.support.smtp_server import SmtpServer

    ca = trustme.CA()
    ca.cert_pem.write_to_path(str(tmp_path / "ca.pem"))
    server = SmtpServer(ca, delay=0.3)
    server.start()
    yield {"SSL_CERT_FILE": str(tmp_path / "ca.pem"), "SMTP_HOST": "127.0.0.1", "SMTP_PORT": str(server.port),
           "SMTP_USER": "bot", "SMTP_PASSWORD": "s3cr3t-pw", "SMTP_FROM": "tickets@example.com"}
    server.stop()


def on_disk(kind: str, file: Path, number: str) -> dict:
    data = json.loads(file.read_text("utf-8"))
    return data[number] if kind == "escalations" else data["tickets"][number]


@pytest.mark.parametrize("kind, change", [("escalations", "host"), ("tickets", "host"), ("tickets", "confirm")])
def test_two_processes_changing_one_record_at_once_both_keep_their_change(kind, change, tmp_path, monkeypatch,
                                                                          hosts, request):
    """Each process looks the record up, changes it and saves it while the other does the same (a host
    setting a field, or the real confirmation tool whose e-mail takes 0.3 s): the file keeps both."""
    file = tmp_path / "store.json"
    here = InProcess(kind, file, monkeypatch)
    numbers = [f"R-{i}" for i in range(3)]
    for number in numbers:
        here.save(here.record(number, "texto", datetime(2024, 1, 8, 9, 30)))
    env = request.getfixturevalue("slow_smtp") if change == "confirm" else {}
    a, b = hosts(kind, file, env), hosts(kind, file, env)
    other_field = "atendente" if kind == "escalations" else "resposta"
    for number in numbers:
        if change == "host":
            a.send(do="update", number=number, field="status", value="em_atendimento", pause=0.3)
            b.send(do="update", number=number, field=other_field, value="Bia", pause=0.3)
            assert a.reply() == b.reply() == "saved"
        else:
            a.send(do="confirm", number=number)
            b.send(do="confirm", number=number)
            assert all(r.startswith("✅ Email de confirmação enviado") for r in (a.reply(), b.reply()))
    for number in numbers:
        entry = on_disk(kind, file, number)
        if change == "host":
            assert (entry["status"], entry[other_field]) == ("em_atendimento", "Bia")
        else:
            assert [h["acao"] for h in entry["historico"]] == ["Email de confirmação enviado"] * 2


@pytest.mark.parametrize("kind", KINDS)
def test_the_later_change_wins_whatever_the_clocks_say(kind, tmp_path, monkeypatch, hosts):
    """Two hosts whose clocks are an hour apart (naive local times, different TZ) change one record in
    turn: each later change stays, and a save of anything else never brings an earlier one back."""
    file = tmp_path / "store.json"
    here = InProcess(kind, file, monkeypatch)
    here.save(here.record("R-1", "texto", datetime(2024, 1, 8, 9, 30)))
    ahead, behind = hosts(kind, file, {"TZ": "UTC"}), hosts(kind, file, {"TZ": "UTC+1"})  # POSIX: an hour behind
    assert ahead(do="update", number="R-1", field="status", value="em_atendimento") == "saved"
    stamp_ahead = on_disk(kind, file, "R-1")["data_atualizacao"]
    assert behind(do="update", number="R-1", field="status", value="resolvido") == "saved"
    assert on_disk(kind, file, "R-1")["data_atualizacao"] < stamp_ahead  # the clocks really differ
    assert here.find("R-1").status == "resolvido"
    assert ahead(do="add", number="R-2") == "saved"  # the ahead host's next save of anything
    assert on_disk(kind, file, "R-1")["status"] == "resolvido"
    assert ahead(do="get", number="R-1")["status"] == "resolvido"
    assert ahead(do="update", number="R-1", field="status", value="fechado") == "saved"
    assert behind(do="add", number="R-3") == "saved"
    assert on_disk(kind, file, "R-1")["status"] == "fechado" and behind(do="get", number="R-1")["status"] == "fechado"


@pytest.mark.parametrize("kind", KINDS)
def test_a_hand_edit_that_keeps_the_update_time_is_kept(kind, tmp_path, monkeypatch):
    file = tmp_path / "store.json"
    here = InProcess(kind, file, monkeypatch)
    here.save(here.record("A-1", "texto", datetime(2024, 1, 8, 9, 30)))
    data = json.loads(file.read_text("utf-8"))
    (data if kind == "escalations" else data["tickets"])["A-1"]["status"] = "resolvido"
    file.write_text(json.dumps(data, indent=2, ensure_ascii=False), "utf-8")
    here.save(here.record("A-2", "outro", datetime(2024, 1, 8, 9, 31)))
    assert on_disk(kind, file, "A-1")["status"] == "resolvido" and here.find("A-1").status == "resolvido"


def can_mount_tmpfs(folder: Path) -> bool:
    folder.mkdir()
    ok = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", str(folder)],
                        capture_output=True).returncode == 0 if shutil.which("mount") else False
    return ok


@pytest.mark.parametrize("mode", ["tmpfs", "fsize"])
@pytest.mark.parametrize("kind", KINDS)
def test_a_write_that_fails_is_not_confirmed_and_goes_with_the_next_save(kind, mode, tmp_path):
    folder = tmp_path / "small"
    if mode == "tmpfs" and not can_mount_tmpfs(folder):
        pytest.skip("no small tmpfs can be mounted here (the file-size limit case covers a failed write)")
    folder.mkdir(exist_ok=True)
    try:
        got = result(worker(kind, folder / "store.json", "full", mode))
    finally:
        if mode == "tmpfs":
            subprocess.run(["umount", str(folder)], check=True)
    (before,) = got["held when full"]
    assert got["full"]["confirmed"] == {}
    (reply,) = got["full"]["not saved"]
    assert "tente novamente mais tarde" in reply and "Protocolo" not in reply
    (after,) = got["room"]["confirmed"]
    # The record that could not be written went with the next save that could.
    assert sorted(t.split()[1] for t in got["held"].values()) == ["before-0", "full-0", "room-0"]
    assert before in got["held"] and after in got["held"]


def test_a_store_without_a_file_warns_once_that_it_keeps_records_in_memory():
    code = textwrap.dedent("""
        import json, logging
        logging.basicConfig(level=logging.WARNING, format="%(levelname)s %(message)s")
        import corvexa.agents.escalation as esc
        args = json.dumps({"motivo": "preciso de ajuda", "nome_usuario": "Ana", "contato": "12345"})
        for _ in range(3):
            assert "Registrada com Sucesso" in esc._registrar_escalacao_impl(None, "preciso de ajuda", "Ana", "12345")
    """)
    env = {k: v for k, v in os.environ.items() if k not in ("CORVEXA_ESCALATION_STORAGE", "ESCALATION_WEBHOOK_URL")}
    proc = zygote.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True)
    warnings = [line for line in proc.stderr.splitlines() if line.startswith("WARNING")]
    assert len(warnings) == 1 and "kept in memory only" in warnings[0]


def temporaries(folder: Path) -> list[str]:
    return sorted(p.name for p in folder.iterdir() if ".tmp-" in p.name)


@pytest.mark.parametrize("kind", KINDS)
def test_a_writer_killed_mid_save_leaves_nothing_behind(kind, tmp_path, monkeypatch):
    file = tmp_path / "store.json"
    for _ in range(20):
        saver = worker(kind, file, "save-forever", "4000")
        assert saver.stdout.readline().strip() == "filled"
        deadline = time.monotonic() + 30
        while not (file.exists() and temporaries(tmp_path)) and time.monotonic() < deadline:
            time.sleep(0.0005)
        saver.send_signal(signal.SIGKILL)
        saver.communicate()
        if temporaries(tmp_path):
            break
    (leftover,) = temporaries(tmp_path)
    assert leftover.startswith("store.json.tmp-")
    # Temporary files of other stores, or not made by a write, are not this store's to remove.
    (tmp_path / "other.json.tmp-ABCDEF").write_text("x")
    (tmp_path / "store.json.tmp-keep").write_text("x")
    # A process starting on the file removes what the killed one left.
    zygote.run([sys.executable, "-c", "import sys; from tests.support.stores import Escalations, Tickets; "
                    "s = (Escalations if sys.argv[1] == 'escalations' else Tickets)(sys.argv[2]); "
                    "s.module._buscar_escalacao('X') if sys.argv[1] == 'escalations' else s.module._buscar_ticket('X')",
                    kind, str(file)], cwd=ROOT, check=True, env={**os.environ, "PYTHONPATH": str(ROOT)})
    assert temporaries(tmp_path) == ["other.json.tmp-ABCDEF", "store.json.tmp-keep"]
    # So does a save.
    shutil.copy(file, tmp_path / "store.json.tmp-a1B2c3")
    here = InProcess(kind, file, monkeypatch)
    here.save(here.record("NEW-1", "novo", datetime(2024, 1, 8)))
    assert temporaries(tmp_path) == ["other.json.tmp-ABCDEF", "store.json.tmp-keep"]


@pytest.mark.parametrize("kind", KINDS)
def test_a_files_mode_is_kept_and_a_new_file_is_private(kind, tmp_path, monkeypatch):
    file = tmp_path / "store.json"
    here = InProcess(kind, file, monkeypatch)
    here.save(here.record("A-1", "um", datetime(2024, 1, 8)))
    assert stat.S_IMODE(file.stat().st_mode) == 0o600
    os.chmod(file, 0o640)
    here.save(here.record("A-2", "dois", datetime(2024, 1, 8)))
    assert stat.S_IMODE(file.stat().st_mode) == 0o640 and sorted(held(kind, file)) == ["A-1", "A-2"]


def run_quickly(code: str, *args: str, env: dict | None = None) -> subprocess.CompletedProcess:
    """Runs `code` in a fresh process that must finish in a few seconds (a read that blocks fails)."""
    return zygote.run([sys.executable, "-c", textwrap.dedent(code), *args], cwd=ROOT, capture_output=True,
                          text=True, timeout=60, check=True, env={**os.environ, "PYTHONPATH": str(ROOT), **(env or {})})


@pytest.mark.parametrize("target", ["fifo", "dev-zero"])
@pytest.mark.parametrize("kind", KINDS)
def test_a_store_path_that_is_no_regular_file_is_never_read_or_written(kind, target, tmp_path):
    file = tmp_path / "store.json"
    if target == "fifo":
        os.mkfifo(file)
    else:
        file.symlink_to("/dev/zero")
    proc = run_quickly("""
        import logging, sys
        logging.basicConfig(level=logging.ERROR, format="%(levelname)s %(message)s")
        from tests.support.stores import Escalations, Tickets
        kind, file, target = sys.argv[1:]
        store = (Escalations if kind == "escalations" else Tickets)(file)
        m = store.module
        assert (m._buscar_escalacao("X") if kind == "escalations" else m._buscar_ticket("X")) is None
        if target == "fifo":  # never written over (the device is not even tried)
            store.save()
            store.fill(1)
            store.save()
    """, kind, str(file), target)
    assert "not a regular file" in proc.stderr
    assert stat.S_ISFIFO(os.lstat(file).st_mode) if target == "fifo" else file.is_symlink()


REGISTER_QUIETLY = """
    import asyncio, json, logging, sys
    logging.basicConfig(level=logging.ERROR, format="%(levelname)s %(message)s")
    from tests.support.stores import Escalations, Tickets, register
    kind, file, count = sys.argv[1:]
    store = (Escalations if kind == "escalations" else Tickets)(file)
    print(json.dumps(asyncio.run(register(store, int(count), "b"))))
"""


@pytest.mark.parametrize("kind", KINDS)
def test_a_store_never_grows_past_its_read_bound_and_a_file_past_it_is_left_alone(kind, tmp_path):
    file = tmp_path / "store.json"
    proc = run_quickly(REGISTER_QUIETLY, kind, str(file), "20", env={"CORVEXA_STORE_MAX_BYTES": "6000"})
    got = json.loads(proc.stdout.splitlines()[-1])
    assert got["confirmed"] and got["not saved"]
    assert all("tente novamente mais tarde" in r and "Protocolo" not in r for r in got["not saved"])
    # Every confirmed record can be found by the next process, which reads the file whole.
    assert file.stat().st_size <= 6000 and held(kind, file) == got["confirmed"]
    assert "CORVEXA_STORE_MAX_BYTES" in proc.stderr
    # A process with a lower bound finds the file above it: reported, and never moved or replaced.
    original = file.read_bytes()
    proc = run_quickly(REGISTER_QUIETLY, kind, str(file), "2", env={"CORVEXA_STORE_MAX_BYTES": "1000"})
    got = json.loads(proc.stdout.splitlines()[-1])
    assert got["confirmed"] == {} and len(got["not saved"]) == 2
    assert file.read_bytes() == original and sorted(p.name for p in tmp_path.iterdir()) == ["store.json", "store.json.lock"]
    assert "ERROR" in proc.stderr and "CORVEXA_STORE_MAX_BYTES" in proc.stderr


REENTER = """
    import faulthandler, itertools, json, logging, sys
    faulthandler.dump_traceback_later(60, exit=True)  # a hang fails with every thread's stack
    from tests.support.stores import Escalations, Tickets
    kind, file = sys.argv[1:]
    store = (Escalations if kind == "escalations" else Tickets)(file)
    m = store.module
    if kind == "escalations":
        new = lambda n: m.Escalation(n, "novo", "c", "n", "x", "t", "r", "normal", "pendente")
        save, find, listing, save_all = (m._salvar_escalacao, m._buscar_escalacao, m._listar_escalacoes_pendentes,
                                         m._persist_escalations)
        field = "observacoes"
    else:
        new = lambda n: m.Ticket(n, "duvida", "novo", "x@x.com")
        save, find, listing, save_all = m._salvar_ticket, m._buscar_ticket, m._listar_tickets, m._save_tickets_to_file
        field = "historico"
    inner = {"save": lambda n: save(new(n)), "find": find, "list": lambda n: listing(), "save all": lambda n: save_all()}
    outer = {"save": save, "save all": lambda record: save_all()}
    ran = []

    def reenter(action, number):
        inner[action](number)
        ran.append(number)

    class Reentering(list):  # a record field whose iteration uses the store
        pending = None

        def __iter__(self):
            if self.pending:
                pending, self.pending = self.pending, None
                reenter(*pending)
            return super().__iter__()

    class Stamp:  # a date whose isoformat uses the store
        def __init__(self, pending):
            self.pending = pending

        def isoformat(self):
            if self.pending:
                pending, self.pending = self.pending, None
                reenter(*pending)
            return "2024-01-08T09:30:00"

    for i, (o, action, shape) in enumerate(itertools.product(outer, inner, ("list", "date"))):
        record = new(f"R-{i}")
        pending = (action, f"IN-{i}")
        if shape == "list":
            value = Reentering()
            value.pending = pending
            setattr(record, field, value)
        else:
            record.data_atualizacao = Stamp(pending)
        if o == "save all":
            (store.module._escalations_storage if kind == "escalations" else store.module._tickets_storage)[f"R-{i}"] = record
        outer[o](record)

    # A logging handler that saves, reached through the ERROR of an entry the store cannot read.
    class Saving(logging.Handler):
        armed = True

        def emit(self, rec):
            if self.armed:
                self.armed = False
                save(new("FROM-HANDLER"))
                ran.append("FROM-HANDLER")

    logging.getLogger().addHandler(Saving(logging.ERROR))
    data = json.load(open(file, encoding="utf-8"))
    (data if kind == "escalations" else data["tickets"])["BAD"] = 5
    json.dump(data, open(file, "w", encoding="utf-8"))
    find("R-0")
    print(json.dumps(ran))
"""


@pytest.mark.parametrize("kind", KINDS)
def test_code_run_by_a_store_call_can_use_the_store_again(kind, tmp_path):
    """A record field, a date or a logging handler that saves or looks up records of the same store
    while that store is saving or reading: every call finishes (a hang fails with the stacks)."""
    file = tmp_path / "store.json"
    proc = zygote.run([sys.executable, "-c", textwrap.dedent(REENTER), kind, str(file)], cwd=ROOT,
                          capture_output=True, text=True, timeout=90, env={**os.environ, "PYTHONPATH": str(ROOT)})
    assert proc.returncode == 0, proc.stderr
    ran = json.loads(proc.stdout.strip().splitlines()[-1])
    assert len(ran) == 2 * 4 * 2 + 1
    saved_inside = {f"IN-{i}" for i, (o, action, shape) in enumerate(
        (o, a, s) for o in ("save", "save all") for a in ("save", "find", "list", "save all") for s in ("list", "date"))
        if action == "save"}
    assert saved_inside | {"FROM-HANDLER"} <= set(held(kind, file))


FORK_DURING_SAVES = """
    import faulthandler, multiprocessing, os, sys, threading, time, traceback
    from tests.support.stores import Escalations, Tickets
    kind, file = sys.argv[1:]
    store = (Escalations if kind == "escalations" else Tickets)(file)
    store.fill(3000)
    store.save()
    # A hang fails with every thread's stack. Counted from here, not from the start: imports and
    # the first save of a loaded machine take what they take; what follows takes about a second.
    faulthandler.dump_traceback_later(60, exit=True)
    stop, saves = threading.Event(), [0]

    def save_in_a_loop():
        while not stop.is_set():
            store.save()
            saves[0] += 1

    def save_in_the_child():
        store.save()

    saver = threading.Thread(target=save_in_a_loop)
    saver.start()
    for _ in range(5):
        time.sleep(0.03)
        readable, writable = os.pipe()
        pid = os.fork()
        if pid == 0:  # saves, then stays alive with whatever it inherited until the parent lets it go
            code = 0
            try:
                os.close(writable)
                save_in_the_child()
                os.read(readable, 1)
            except BaseException:
                traceback.print_exc()
                code = 1
            finally:
                os._exit(code)
        os.close(readable)
        before = saves[0]
        while saves[0] < before + 2:  # the parent goes on saving while the child lives
            time.sleep(0.005)
        os.close(writable)
        assert os.waitpid(pid, 0)[1] == 0
    fork = multiprocessing.get_context("fork")
    for _ in range(3):
        time.sleep(0.03)
        child = fork.Process(target=save_in_the_child)
        child.start()
        child.join()
        assert child.exitcode == 0
    stop.set()
    saver.join()
    print("ok")
"""


# GCC 12's AddressSanitizer runtime does not make fork() safe while another thread is inside its
# allocator: the child can inherit one of its locks held and wait on it for ever (seen: a child
# stuck in the allocator's size-class lock). Forks made while another thread saves are that case.
FORK_NOT_SAFE_HERE = pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""),
                                        reason="the sanitizer's runtime cannot fork while another thread allocates")


@FORK_NOT_SAFE_HERE
@pytest.mark.parametrize("kind", KINDS)
def test_a_process_forked_during_saves_saves_and_leaves_the_parent_saving(kind, tmp_path):
    file = tmp_path / "store.json"
    proc = zygote.run([sys.executable, "-c", textwrap.dedent(FORK_DURING_SAVES), kind, str(file)], cwd=ROOT,
                          capture_output=True, text=True, timeout=300, env={**os.environ, "PYTHONPATH": str(ROOT)})
    assert proc.returncode == 0 and proc.stdout.strip() == "ok", proc.stderr
    assert len(held(kind, file)) == 3000


# ----- a save writes what its caller changed, and nothing else ------------------------------------

LIST = {"escalations": "observacoes", "tickets": "historico"}  # a field holding a list of entries


def seeded(here: InProcess, *numbers: str) -> None:
    """Records saved by this process, each with a list of one entry (a dict) in its list field."""
    for number in numbers:
        record = here.record(number, "texto", datetime(2024, 1, 8, 9, 30))
        setattr(record, LIST[here.kind], [{"acao": "h0", "n": 0}])
        here.save(record)


def removed_by_hand(file: Path, kind: str, number: str) -> None:
    """An operator removes a record from the file, under the store's lock, replacing the file atomically."""
    import fcntl

    with open(f"{file}.lock", "a+") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        data = json.loads(file.read_text("utf-8"))
        del (data if kind == "escalations" else data["tickets"])[number]
        (file.parent / "hand.tmp").write_text(json.dumps(data, indent=2, ensure_ascii=False), "utf-8")
        os.replace(file.parent / "hand.tmp", file)


@pytest.mark.parametrize("kind", KINDS)
def test_a_record_held_across_a_refresh_writes_only_its_own_changes(kind, tmp_path, monkeypatch, hosts):
    file = tmp_path / "store.json"
    here = InProcess(kind, file, monkeypatch)
    seeded(here, "R-1")
    held_here = here.find("R-1")
    other = hosts(kind, file)
    assert other(do="change", number="R-1", path=["atendente"], value="Bia") == "saved"
    assert other(do="append", number="R-1", field=LIST[kind], entry={"acao": "q1"}) == "saved"
    assert here.find("R-1").atendente == "Bia"  # this process's lookup read the other's save
    held_here.status = "resolvido"
    getattr(held_here, LIST[kind]).append({"acao": "p1"})
    here.save(held_here)
    entry = on_disk(kind, file, "R-1")
    assert (entry["status"], entry["atendente"]) == ("resolvido", "Bia")
    assert [h["acao"] for h in entry[LIST[kind]]] == ["h0", "q1", "p1"]


@pytest.mark.parametrize("kind", KINDS)
def test_a_copy_whose_unsaved_change_another_copy_took_over_writes_it_once(kind, tmp_path, monkeypatch, hosts):
    """Two copies of one record in one process: the later one's save fails and leaves its change
    unwritten; the earlier one's save takes that change over and writes it. Saving the later copy
    again writes only what it changed since."""
    file = tmp_path / "store.json"
    here = InProcess(kind, file, monkeypatch)
    seeded(here, "R-1")
    earlier = here.find("R-1")
    other = hosts(kind, file)
    assert other(do="append", number="R-1", field=LIST[kind], entry={"acao": "q1"}) == "saved"
    later = here.find("R-1")  # read again: another copy
    assert later is not earlier
    aside = tmp_path / "aside.json"
    file.rename(aside)
    file.mkdir()  # no file can be written there: the save fails
    getattr(later, LIST[kind]).append({"acao": "p1"})
    logging.disable(logging.ERROR)
    try:
        here.save(later)
    finally:
        logging.disable(logging.NOTSET)
    file.rmdir()
    aside.rename(file)
    earlier.status = "resolvido"
    here.save(earlier)  # goes onto the later copy, its unwritten change included
    assert [h["acao"] for h in on_disk(kind, file, "R-1")[LIST[kind]]] == ["h0", "q1", "p1"]
    later.prioridade = "alta"
    here.save(later)
    entry = on_disk(kind, file, "R-1")
    assert [h["acao"] for h in entry[LIST[kind]]] == ["h0", "q1", "p1"]
    assert (entry["status"], entry["prioridade"]) == ("resolvido", "alta")


def pausing_record(here: InProcess, tmp_path: Path):
    """A record "R-9" whose save failed, so that every snapshot walks it (after the records filed
    before it) until one is written; its list pauses the walk while `Pausing.left` counts pauses.
    Returns the queue of paused walks' gates (set one to go on) and the class."""
    import queue
    import threading

    stops: queue.Queue = queue.Queue()

    class Pausing(list):
        left = 0  # pauses still to make

        def __iter__(self):
            if Pausing.left:
                Pausing.left -= 1
                gate = threading.Event()
                stops.put(gate)
                assert gate.wait(30)
            return super().__iter__()

    pausing = here.record("R-9", "pausa", datetime(2024, 1, 8, 9, 30))
    setattr(pausing, LIST[here.kind], Pausing([{"acao": "h0"}]))
    aside = tmp_path / "aside.json"
    here.file.rename(aside)
    here.file.mkdir()
    logging.disable(logging.ERROR)
    try:
        here.save(pausing)
    finally:
        logging.disable(logging.NOTSET)
    here.file.rmdir()
    aside.rename(here.file)
    return stops, Pausing


@pytest.mark.parametrize("kind", KINDS)
def test_a_change_taken_over_while_its_save_is_under_way_is_written_once(kind, tmp_path, monkeypatch, hosts):
    """Copy A's save has taken its snapshot and not written it yet when copy B (read again since)
    is saved. A's write lands, another process saves, B's save merges onto the file: A's entry is
    in it once, and so is every other."""
    import queue
    import threading

    file = tmp_path / "store.json"
    here = InProcess(kind, file, monkeypatch)
    seeded(here, "R-1")
    stops, Pausing = pausing_record(here, tmp_path)
    other = hosts(kind, file)
    a = here.find("R-1")
    assert other(do="append", number="R-1", field=LIST[kind], entry={"acao": "q1"}) == "saved"
    b = here.find("R-1")
    assert b is not a
    Pausing.left = 2
    getattr(a, LIST[kind]).append({"acao": "a1"})
    saving_a = threading.Thread(target=here.save, args=(a,))
    saving_a.start()
    a_snapped = stops.get(timeout=30)
    getattr(b, LIST[kind]).append({"acao": "b1"})
    saving_b = threading.Thread(target=here.save, args=(b,))
    saving_b.start()
    try:  # B's save taking its snapshot before A's write
        b_snapped = stops.get(timeout=0.5)
    except queue.Empty:
        b_snapped = None
    a_snapped.set()
    saving_a.join(30)
    Pausing.left = 0
    assert other(do="append", number="R-1", field=LIST[kind], entry={"acao": "q2"}) == "saved"
    if b_snapped:
        b_snapped.set()
    saving_b.join(30)
    assert not saving_a.is_alive() and not saving_b.is_alive()
    assert sorted(h["acao"] for h in on_disk(kind, file, "R-1")[LIST[kind]]) == ["a1", "b1", "h0", "q1", "q2"]
    assert [h["acao"] for h in on_disk(kind, file, "R-9")[LIST[kind]]] == ["h0"]


def test_a_ticket_filed_while_another_save_walks_the_store_keeps_its_number(tmp_path, monkeypatch, hosts):
    """A new ticket filed (not yet written) while another thread's save walks the store goes into
    that save's write. After another process saves, the ticket's own save finds it in the file as
    its own: it keeps its number and is in the file once."""
    import threading

    file = tmp_path / "store.json"
    here = InProcess("tickets", file, monkeypatch)
    seeded(here, "R-1")
    stops, Pausing = pausing_record(here, tmp_path)
    other = hosts("tickets", file)
    found = here.find("R-1")
    found.status = "resolvido"
    Pausing.left = 1
    saving = threading.Thread(target=here.save, args=(found,))
    saving.start()
    walking = stops.get(timeout=30)
    new = st.Ticket("N-1", "duvida", "novo", "x@x.com")
    writer = st._store_add(new, None, None, str(file))
    walking.set()
    saving.join(30)
    assert held("tickets", file).get("N-1") == "novo"  # the walk took it in
    assert other(do="append", number="R-1", field="historico", entry={"acao": "q1"}) == "saved"
    assert writer() is True
    assert new.protocolo == "N-1"
    assert [number for number, text in held("tickets", file).items() if text == "novo"] == ["N-1"]


@pytest.mark.parametrize("kind", KINDS)
def test_a_record_kept_after_its_own_save_writes_only_its_later_changes(kind, tmp_path, monkeypatch, hosts):
    file = tmp_path / "store.json"
    here = InProcess(kind, file, monkeypatch)
    seeded(here, "R-1")
    mine = here.find("R-1")
    mine.status = "em_atendimento"
    here.save(mine)
    other = hosts(kind, file)
    assert other(do="change", number="R-1", path=["atendente"], value="Bia") == "saved"
    assert other(do="append", number="R-1", field=LIST[kind], entry={"acao": "q1"}) == "saved"
    mine.prioridade = "alta"
    here.save(mine)
    entry = on_disk(kind, file, "R-1")
    assert (entry["status"], entry["atendente"], entry["prioridade"]) == ("em_atendimento", "Bia", "alta")
    assert [h["acao"] for h in entry[LIST[kind]]] == ["h0", "q1"]


@pytest.mark.parametrize("kind", KINDS)
def test_nested_changes_are_changes(kind, tmp_path, monkeypatch, hosts):
    """An entry of a list edited in place, a nested value changed, an entry removed: each is this
    caller's change, written onto what the other process saved meanwhile."""
    file = tmp_path / "store.json"
    here = InProcess(kind, file, monkeypatch)
    seeded(here, "R-1")
    mine = here.find("R-1")
    other = hosts(kind, file)
    assert other(do="append", number="R-1", field=LIST[kind], entry={"acao": "q1", "n": 0}) == "saved"
    assert other(do="change", number="R-1", path=[LIST[kind], 0, "n"], value=5) == "saved"
    getattr(mine, LIST[kind])[0]["acao"] = "h0 editado"
    getattr(mine, LIST[kind]).append({"acao": "p1", "n": 0})
    here.save(mine)
    assert on_disk(kind, file, "R-1")[LIST[kind]] == [{"acao": "h0 editado", "n": 5}, {"acao": "q1", "n": 0},
                                                      {"acao": "p1", "n": 0}]
    del getattr(mine, LIST[kind])[0]
    assert other(do="append", number="R-1", field=LIST[kind], entry={"acao": "q2"}) == "saved"
    here.save(mine)
    assert [h["acao"] for h in on_disk(kind, file, "R-1")[LIST[kind]]] == ["q1", "p1", "q2"]


@pytest.mark.parametrize("kind", KINDS)
def test_overlapping_saves_of_one_record_in_one_process_write_each_change_once(kind, tmp_path, monkeypatch, hosts):
    """Threads of one process look up, change and save one record while another process does the
    same: every confirmed entry is in the file once, and the later confirmed status stays."""
    import threading

    file = tmp_path / "store.json"
    here = InProcess(kind, file, monkeypatch)
    seeded(here, "R-1")
    other = hosts(kind, file)
    confirmed, failures = [], []

    def thread(name: str) -> None:
        try:
            for i in range(15):
                found = here.find("R-1")
                getattr(found, LIST[kind]).append({"acao": f"{name}{i}"})
                here.save(found)
                confirmed.append(f"{name}{i}")
        except BaseException as e:  # shown by the assertion below
            failures.append(e)

    threads = [threading.Thread(target=thread, args=(name,)) for name in "abc"]
    for t in threads:
        t.start()
    for i in range(10):
        assert other(do="append", number="R-1", field=LIST[kind], entry={"acao": f"q{i}"}) == "saved"
        confirmed.append(f"q{i}")
    for t in threads:
        t.join()
    assert failures == []
    entries = [h["acao"] for h in on_disk(kind, file, "R-1")[LIST[kind]]]
    assert sorted(entries) == sorted(["h0", *confirmed])
    first = here.find("R-1")
    first.status = "em_atendimento"
    here.save(first)
    assert other(do="change", number="R-1", path=["status"], value="resolvido") == "saved"
    stale = here.find("R-1")  # the same record, read again before the change below
    stale.prioridade = "alta"
    here.save(first)  # a handle with nothing new of its own
    here.save(stale)
    assert (on_disk(kind, file, "R-1")["status"], on_disk(kind, file, "R-1")["prioridade"]) == ("resolvido", "alta")


@pytest.mark.parametrize("kind", KINDS)
def test_a_record_removed_by_hand_stays_removed_unless_changed_after(kind, tmp_path, monkeypatch, hosts):
    file = tmp_path / "store.json"
    here = InProcess(kind, file, monkeypatch)
    seeded(here, "R-1", "R-2")
    other = hosts(kind, file)
    assert other(do="get", number="R-1")["protocolo"] == "R-1"  # the other process holds it in memory
    kept = here.find("R-1")
    removed_by_hand(file, kind, "R-1")
    here.save(here.record("R-3", "novo", datetime(2024, 1, 8)))
    assert other(do="add", number="R-4") == "saved"
    here.save(kept)  # unchanged since it was handed out: nothing to write
    assert sorted(held(kind, file)) == ["R-2", "R-3", "R-4"] and here.find("R-1") is None
    kept.status = "resolvido"  # a change made after the removal brings it back
    here.save(kept)
    assert on_disk(kind, file, "R-1")["status"] == "resolvido"


FORK_WHILE_A_RECORD_WAITS = """
    import asyncio, faulthandler, fcntl, json, os, sys, threading, time
    faulthandler.dump_traceback_later(60, exit=True)  # a hang fails with every thread's stack
    from tests.support.stores import Escalations, Tickets, register
    kind, file = sys.argv[1:]
    store = (Escalations if kind == "escalations" else Tickets)(file)
    m = store.module
    bucket = m._escalations_storage if kind == "escalations" else m._tickets_storage
    asyncio.run(register(store, 1, "first"))  # the file exists
    # A registration waits for the file lock (held here, as another process would): it is filed,
    # not saved, when the process forks.
    lock = open(file + ".lock", "a+")
    fcntl.flock(lock, fcntl.LOCK_EX)
    got = {}
    waiting = threading.Thread(target=lambda: got.update(asyncio.run(register(store, 1, "waiting"))))
    waiting.start()
    while len(bucket) < 2:  # filed
        time.sleep(0.001)
    if kind == "escalations":  # and another thread holds the store's own lock
        m._ESCALATION_LOCK.acquire()
    pid = os.fork()
    if pid == 0:
        try:
            fcntl.flock(lock, fcntl.LOCK_UN)
            child = asyncio.run(register(store, 1, "child"))
            os._exit(0 if child["confirmed"] else 3)
        except BaseException:
            os._exit(4)
    fcntl.flock(lock, fcntl.LOCK_UN)
    if kind == "escalations":
        m._ESCALATION_LOCK.release()
    assert os.waitpid(pid, 0)[1] == 0
    waiting.join()
    print(json.dumps(got))
"""


@pytest.mark.parametrize("kind", KINDS)
def test_a_forked_child_never_writes_what_its_parent_had_not_saved(kind, tmp_path):
    """A fork while a registration is filed but not yet saved (and, for escalations, while another
    thread holds the store's lock): the child registers its own record without waiting, and the
    parent's record is in the file once, under the number the parent confirmed."""
    file = tmp_path / "store.json"
    proc = run_quickly(FORK_WHILE_A_RECORD_WAITS, kind, str(file))
    got = json.loads(proc.stdout.splitlines()[-1])
    texts = list(held(kind, file).values())
    assert len(texts) == 3 and sorted(t.split()[1].rsplit("-", 1)[0] for t in texts) == ["child", "first", "waiting"]
    number, text = next(iter(got["confirmed"].items()))
    assert held(kind, file)[number] == text


CHILD_SAVES_ANOTHER = """
    import os, sys
    from tests.support.stores import Tickets
    store = Tickets(sys.argv[1])
    m = store.module
    m._store_refresh(sys.argv[1], False)
    found = m._store_find("R-1", None, sys.argv[1])
    found.historico.append({"acao": "e1"})
    writer = m._store_put(found, None, sys.argv[1])  # filed, not yet written
    pid = os.fork()
    if pid == 0:
        m._salvar_ticket(m.Ticket("C-1", "duvida", "do filho", "x@x.com"))
        os._exit(0)
    assert os.waitpid(pid, 0)[1] == 0 and writer() is True
"""


CHILD_AFTER_AN_UNHELD_TICKET = """
    import gc, os, sys
    from tests.support.stores import Tickets
    store = Tickets(sys.argv[1])
    m = store.module
    m._store_refresh(sys.argv[1], False)
    writer = m._store_add(m.Ticket("P-1", "duvida", "do pai", "x@x.com"), None, None, sys.argv[1])
    gc.collect()  # filed, not yet written, and held by nothing but the store
    pid = os.fork()
    if pid == 0:
        m._buscar_ticket("R-1")  # reads the file (the parent's ticket is not in it)
        m._salvar_ticket(m.Ticket("C-1", "duvida", "do filho", "x@x.com"))
        os._exit(0)
    assert os.waitpid(pid, 0)[1] == 0
    print(sorted(store.held(__import__("json").load(open(sys.argv[1])))))
    assert writer() is True
"""


def test_a_forked_child_never_writes_a_new_record_of_its_parent_that_nobody_holds(tmp_path, monkeypatch):
    """The parent filed a ticket and kept only its writer; the child's reading and save leave that
    ticket to the parent, which writes it under its own number."""
    file = tmp_path / "store.json"
    here = InProcess("tickets", file, monkeypatch)
    seeded(here, "R-1")
    proc = run_quickly(CHILD_AFTER_AN_UNHELD_TICKET, str(file))
    assert proc.stdout.strip().splitlines()[-1] == "['C-1', 'R-1']"  # what the child left
    assert sorted(held("tickets", file)) == ["C-1", "P-1", "R-1"]


def test_a_forked_child_never_writes_its_parents_change_a_second_time(tmp_path, monkeypatch):
    file = tmp_path / "store.json"
    here = InProcess("tickets", file, monkeypatch)
    seeded(here, "R-1")
    run_quickly(CHILD_SAVES_ANOTHER, str(file))
    assert [h["acao"] for h in on_disk("tickets", file, "R-1")["historico"]] == ["h0", "e1"]
    assert "C-1" in held("tickets", file)


@pytest.mark.parametrize("kind", KINDS)
def test_a_registration_with_no_free_number_is_refused_and_the_file_left_alone(kind, tmp_path, monkeypatch, hosts):
    """Every number drawn is one another process saved first: the registration answers that it was
    not saved, no number is confirmed, and the intact file is neither moved aside nor changed."""
    import asyncio

    from tests.support.stores import Escalations, Tickets, register

    file = tmp_path / "store.json"
    InProcess(kind, file, monkeypatch)
    taken = "ESC-20240108-000001" if kind == "escalations" else "TKT-20240108-000001"
    assert hosts(kind, file)(do="add", number=taken) == "saved"
    before = file.read_bytes()
    monkeypatch.setenv("CORVEXA_ESCALATION_STORAGE", str(file))
    store = (Escalations if kind == "escalations" else Tickets)(str(file))
    if kind == "escalations":
        monkeypatch.setattr(esc, "_gerar_protocolo_escalacao", lambda: taken)
    else:
        monkeypatch.setattr(st, "_gerar_protocolo", lambda prefix=None: taken)
    for _ in range(2):  # the second finds the number taken in memory already
        got = asyncio.run(register(store, 1, "x"))
        assert got["confirmed"] == {} and "tente novamente mais tarde" in got["not saved"][0]
    assert file.read_bytes() == before and sorted(p.name for p in tmp_path.iterdir()) == ["store.json", "store.json.lock"]


@pytest.mark.parametrize("kind", KINDS)
def test_an_exception_raised_by_a_records_code_during_a_save_reaches_the_caller(kind, tmp_path, monkeypatch):
    file = tmp_path / "store.json"
    here = InProcess(kind, file, monkeypatch)
    seeded(here, "R-1")
    before = file.read_bytes()

    class Interrupting(list):
        def __iter__(self):
            raise KeyboardInterrupt

    found = here.find("R-1")
    setattr(found, LIST[kind], Interrupting([{"acao": "h0"}]))
    with pytest.raises(KeyboardInterrupt):
        here.save(found)
    assert file.read_bytes() == before


FORK_UNDER_THE_LOCK = """
    import fcntl, json, logging, os, sys
    from tests.support.stores import Escalations, Tickets
    kind, file = sys.argv[1:]
    store = (Escalations if kind == "escalations" else Tickets)(file)
    m = store.module
    find, save = ((m._buscar_escalacao, m._salvar_escalacao) if kind == "escalations"
                  else (m._buscar_ticket, m._salvar_ticket))
    field = "observacoes" if kind == "escalations" else "historico"
    record = (m.Escalation("R-1", "texto", "c", "n", "x", "t", "r", "normal", "pendente") if kind == "escalations"
              else m.Ticket("R-1", "duvida", "texto", "x@x.com"))
    save(record)
    refused = []
    logging.getLogger().addHandler(type("H", (logging.Handler,), {"emit": lambda self, r: refused.append(
        r.exc_info and "forked" in str(r.exc_info[1]))})())
    parent, done = os.getpid(), os.pipe()

    class Forking(list):
        calls = 0

        def __iter__(self):
            Forking.calls += 1
            if Forking.calls == 1:  # another writer came in: the save then holds the lock while this runs again
                with open(file + ".lock", "a+") as lock:
                    fcntl.flock(lock, fcntl.LOCK_EX)
                    data = json.loads(open(file).read())
                    with open(file + ".hand", "w") as out:
                        json.dump(data, out)
                    os.replace(file + ".hand", file)
            elif Forking.calls == 2 and os.getpid() == parent and os.fork() == 0:
                os.read(done[0], 1)  # the parent's save is over; the child's goes on from here
                Forking.child_before = open(file, "rb").read()
            return super().__iter__()

    found = find("R-1")
    setattr(found, field, Forking([{"acao": "p1"}]))
    save(found)
    if os.getpid() != parent:  # the child, its save over: it wrote nothing and was told so
        os._exit(0 if open(file, "rb").read() == Forking.child_before and any(refused) else 3)
    os.write(done[1], b"x")
    _, status = os.wait()
    data = json.loads(open(file).read())
    entry = data.get("R-1") or data.get("tickets", {}).get("R-1") or data["tenants"]["_default"]["R-1"]
    print(json.dumps({"child": status, "entries": [e["acao"] for e in entry[field]]}))
"""


@pytest.mark.parametrize("kind", KINDS)
def test_a_child_forked_by_a_records_code_while_the_save_holds_the_lock_never_writes(kind, tmp_path):
    file = tmp_path / "store.json"
    proc = zygote.run([sys.executable, "-c", textwrap.dedent(FORK_UNDER_THE_LOCK), kind, str(file)], cwd=ROOT,
                          capture_output=True, text=True, timeout=300, env={**os.environ, "PYTHONPATH": str(ROOT)})
    assert proc.returncode == 0, proc.stderr
    assert json.loads(proc.stdout.strip().splitlines()[-1]) == {"child": 0, "entries": ["p1"]}


def test_a_key_whose_upper_is_no_str_is_left_out_and_the_file_stays_json(tmp_path, monkeypatch, caplog):
    class Odd(str):
        def upper(self):
            return 5

    file = tmp_path / "store.json"
    here = InProcess("tickets", file, monkeypatch)
    seeded(here, "R-1")
    st._tickets_storage[Odd("odd-1")] = here.record("odd-1", "estranho", datetime(2024, 1, 8))
    with caplog.at_level(logging.ERROR):
        st._save_tickets_to_file()
    assert sorted(held("tickets", file)) == ["R-1"]
    assert any("odd-1" in r.getMessage() for r in caplog.records)


def test_a_listing_dropped_by_its_caller_lets_its_bases_go(tmp_path, monkeypatch):
    """Listing 100k tickets hands each out with what it held (a save then writes only what its holder
    changes); once the caller drops the list, none of that stays, neither in Python's heap nor in the
    C heap. Each burst starts from a fresh reading of the file (tickets nobody was handed yet),
    saved once: a ticket's own __dict__, which CPython makes when anything first reads it, is made
    before the measure."""
    from tests.support.memory import assert_flat, kept_growths

    # Under the sanitizer's allocator every block costs several times its size: fewer tickets
    # there keep a worker's memory to what the others leave it.
    count = 20_000 if "asan" in os.environ.get("LD_PRELOAD", "") else 100_000
    file = tmp_path / "store.json"
    here = InProcess("tickets", file, monkeypatch)
    for i in range(count):
        t = here.record(f"T-{i}", "texto", datetime(2024, 1, 8))
        t.adicionar_historico("criado", "pelo teste")
        st._tickets_storage[t.protocolo] = t
    st._save_tickets_to_file()

    def listing():
        assert len(st._listar_tickets()) == count

    def fresh():
        st._load_tickets_from_file()
        st._save_tickets_to_file()

    growths = kept_growths(listing, fresh=fresh, bursts=3)
    assert_flat(growths, traced=count * 8, heap=count * 8)


@pytest.mark.parametrize("kind", KINDS)
def test_a_held_copy_the_file_replaced_goes_with_its_last_holder(kind, tmp_path, monkeypatch, hosts):
    """A caller holds a record while another process saves it (the store now holds the file's
    copy): when the caller drops its copy, the store keeps nothing of it."""
    import gc
    import weakref

    file = tmp_path / "store.json"
    here = InProcess(kind, file, monkeypatch)
    seeded(here, "R-1")
    held_here = here.find("R-1")
    other = hosts(kind, file)
    assert other(do="change", number="R-1", path=["atendente"], value="Bia") == "saved"
    assert here.find("R-1") is not held_here
    gone = weakref.ref(held_here)
    del held_here
    gc.collect()
    assert gone() is None


@pytest.mark.parametrize("kind", KINDS)
def test_a_bucket_key_whose_comparison_uses_the_store_while_it_lets_go_of_records_breaks_nothing(
        kind, tmp_path, monkeypatch):
    """A key of a str subclass in a bucket, with the hash of a record's number, has its own __eq__
    run when the store looks that record up while letting go of what nobody holds. There it uses
    the store: hands records out, saves one, collects. The store's table changes under the walk."""
    import gc

    here = InProcess(kind, tmp_path / "store.json", monkeypatch)
    numbers = [f"R-{i}" for i in range(200)]
    seeded(here, *numbers)
    for number in numbers:
        here.find(number)  # handed out and dropped: held by nobody but the store
    bucket = esc._escalations_storage if kind == "escalations" else st._tickets_storage
    armed, used = [False], []

    class Key(str):
        def __hash__(self):
            return hash("R-0")

        def __eq__(self, other):
            if armed[0]:
                armed[0] = False
                kept = [here.find(n) for n in numbers[1:]]
                setattr(kept[5], LIST[kind], [*getattr(kept[5], LIST[kind]), {"acao": "dentro", "n": 1}])
                here.save(kept[5])
                del kept
                gc.collect()
                used.append(True)
            return False

        __ne__ = str.__ne__

    first = here.find("R-0")
    del bucket["R-0"]
    odd = Key("chave")
    bucket[odd] = None  # met first on the way to "R-0" (and never written: not a record)
    bucket["R-0"] = first
    del first
    armed[0] = True
    gc.collect()
    assert used == [True]
    del bucket[odd]
    here.save(here.find("R-0"))
    saved = json.loads(here.file.read_text(encoding="utf-8"))
    assert sorted(saved if kind == "escalations" else saved["tickets"]) == sorted(numbers)
    assert [e["acao"] for e in on_disk(kind, here.file, "R-6")[LIST[kind]]] == ["h0", "dentro"]


TRICKY = ['aspas "dentro", vírgula', "barra \\ } ] { [", "ünï \u2028 ☃ \x01", '{"json": [1, 2]}']


@pytest.mark.parametrize("kind", KINDS)
def test_a_handed_out_record_of_any_text_is_written_and_merged_as_it_was(kind, tmp_path, monkeypatch, hosts):
    """Values with quotes, escapes, brackets and commas in their text, empty and nested containers:
    a handed-out record not saved since is written by other saves exactly as it was handed out, and
    its holder's later save still writes only what it changed."""
    file = tmp_path / "store.json"
    here = InProcess(kind, file, monkeypatch)
    record = here.record("R-1", TRICKY[0], datetime(2024, 1, 8, 9, 30))
    setattr(record, LIST[kind], [{"acao": t, "n": [], "m": {}, "x": [1.5, float("inf"), None, True, {"y": []}]}
                                 for t in TRICKY])
    here.save(record)
    as_saved = on_disk(kind, file, "R-1")
    mine = here.find("R-1")
    mine.status = "resolvido"  # not saved yet
    here.save(here.record("R-2", "outro", datetime(2024, 1, 8, 9, 31)))
    assert on_disk(kind, file, "R-1") == as_saved
    here.save(here.record("R-3", "outro", datetime(2024, 1, 8, 9, 32)))  # written again from what the last wrote
    assert on_disk(kind, file, "R-1") == as_saved
    other = hosts(kind, file)
    assert other(do="append", number="R-1", field=LIST[kind], entry={"acao": "q1"}) == "saved"
    here.save(mine)
    entry = on_disk(kind, file, "R-1")
    assert entry["status"] == "resolvido"
    assert [h["acao"] for h in entry[LIST[kind]]] == TRICKY + ["q1"]
    assert entry[LIST[kind]][:4] == as_saved[LIST[kind]]


# ----- the model: hosts sharing a store against an oracle of confirmed changes -----------------------

@pytest.mark.parametrize("kind, seed", [("escalations", 1), ("tickets", 2)])
def test_hosts_sharing_a_store_keep_every_confirmed_change(kind, seed, tmp_path):
    """A seeded random schedule (tests/support/store_model.py) of three worker processes of three
    threads each: lookups held across pauses, field, nested and list changes, registrations, forks,
    a SIGKILL, hand edits and removals under the lock; the file must hold every confirmed change."""
    from tests.support.store_model import run

    assert run(kind, tmp_path, 3.0, seed) == []
