"""Worker processes for the record-store tests: each one is a host process using one store file.

Run as `python -m tests.support.stores <kind> <file> <command> [args]` from the repository root;
<kind> is "escalations" or "tickets". Commands:

  register <count> <tag> [pool]   register <count> records through the real tool; with <pool>,
                                  protocol numbers are drawn from only that many values (so that
                                  processes draw the same ones); prints a JSON object
                                  {number: text of the record} of the confirmed records and the
                                  replies that confirmed nothing under "not saved"
  save-forever <records>          fill the store with that many records and save it in a loop
  full <mode>                     register with the file system full ("tmpfs": <file> lies on a
                                  small tmpfs; "fsize": a file-size limit), then with room again;
                                  prints the two replies and the numbers the file holds
  serve                           a long-lived host: prints "ready", then runs one JSON command a
                                  line from stdin and prints one JSON reply a line (see serve())
"""

from __future__ import annotations

import asyncio
import json
import logging
import os
import random
import re
import resource
import signal
import sys
from datetime import datetime, timedelta

NUMBER = re.compile(r"\*\*Protocolo:\*\* (\S+)")


class Escalations:
    def __init__(self, path: str):
        os.environ["CORVEXA_ESCALATION_STORAGE"] = path
        for name in ("ESCALATION_WEBHOOK_URL", "ESCALATION_WEBHOOK_SECRET", "CORVEXA_PRODUCTION"):
            os.environ.pop(name, None)
        import corvexa.agents.escalation as esc

        self.module = esc
        self.tool = esc.registrar_escalacao

    def args(self, text: str) -> str:
        return json.dumps({"motivo": text, "nome_usuario": "Ana", "contato": "ana@example.com",
                           "tipo_contato": "email", "resumo_conversa": "", "categoria": "solicitacao"})

    def draw_from(self, pool: int) -> None:
        self.module._gerar_protocolo_escalacao = lambda: f"ESC-20240108-{random.randrange(pool):06X}"

    def fill(self, n: int) -> None:
        base = datetime(2024, 1, 8, 9, 30)
        self.module._escalations_storage.update(
            (f"ESC-20240108-{i:06X}",
             self.module.Escalation(f"ESC-20240108-{i:06X}", "motivo " * 20, "solicitacao", "Ana", "ana@x.com", "email",
                                    "resumo " * 40, "normal", "pendente", base + timedelta(seconds=i),
                                    base + timedelta(seconds=i)))
            for i in range(n))

    def save(self) -> None:
        self.module._persist_escalations()

    def held(self, data: dict) -> dict:
        buckets = data["tenants"].values() if "tenants" in data else [data]
        return {k: e["motivo"] for b in buckets for k, e in b.items()}


class Tickets:
    def __init__(self, path: str):
        os.environ.pop("FEEDBACK_EMAIL_DESTINO", None)
        from corvexa.agents.feedback import agent
        from corvexa.agents.feedback import storage

        self.module = storage
        storage.configure_feedback_storage(storage_path=path)
        self.tool = next(t for t in agent.make_feedback_tools(storage_path=path) if t.name == "criar_ticket")

    def args(self, text: str) -> str:
        return json.dumps({"tipo": "duvida", "descricao": text, "email_usuario": "ana@example.com",
                           "nome_usuario": "Ana", "telefone_usuario": "", "categoria": ""})

    def draw_from(self, pool: int) -> None:
        self.module._gerar_protocolo = lambda prefix=None: f"{prefix or 'TKT'}-20240108-{random.randrange(pool):06X}"

    def fill(self, n: int) -> None:
        base = datetime(2025, 3, 5, 14, 7)
        for i in range(n):
            t = self.module.Ticket(f"TKT-20250305-{i:06X}", "duvida", "descrição " * 30, "ana@x.com",
                                   data_criacao=base + timedelta(seconds=i), data_atualizacao=base)
            self.module._tickets_storage[t.protocolo] = t

    def save(self) -> None:
        self.module._save_tickets_to_file()

    def held(self, data: dict) -> dict:
        buckets = data["tenants"].values() if "tenants" in data else [data.get("tickets", {})]
        return {k: e["descricao"] for b in buckets for k, e in b.items()}


async def register(store, count: int, tag: str) -> dict:
    confirmed, not_saved = {}, []
    for i in range(count):
        text = f"Pedido {tag}-{i} sobre a fatura"
        reply = await store.tool.on_invoke_tool(None, store.args(text))
        found = NUMBER.search(reply)
        if found:
            confirmed[found.group(1)] = text
        else:
            not_saved.append(reply)
    return {"confirmed": confirmed, "not saved": not_saved}


def full(store, file: str, mode: str) -> dict:
    """One registration with no room for the file, one after room is made again."""
    folder = os.path.dirname(file)
    asyncio.run(register(store, 1, "before"))  # the file exists, with one record
    if mode == "tmpfs":
        filler = os.path.join(folder, "filler")
        fd = os.open(filler, os.O_WRONLY | os.O_CREAT, 0o600)
        try:
            while True:
                os.write(fd, b"\0" * 4096)
        except OSError:
            pass
        finally:
            os.close(fd)
    else:
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
        resource.setrlimit(resource.RLIMIT_FSIZE, (os.path.getsize(file) + 64, hard))
    when_full = asyncio.run(register(store, 1, "full"))
    on_disk_when_full = sorted(store.held(json.loads(open(file, encoding="utf-8").read())))
    if mode == "tmpfs":
        os.unlink(filler)
    else:
        resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))
    with_room = asyncio.run(register(store, 1, "room"))
    held = store.held(json.loads(open(file, encoding="utf-8").read()))
    return {"full": when_full, "room": with_room, "held when full": on_disk_when_full, "held": held}


def serve(store, kind: str, path: str) -> None:
    """Commands, one JSON object a line:
      {"do": "update", "number": N, "field": F, "value": V, "pause": S}  a host's change: look the
          record up, set the field and the update time, wait S seconds, save it again
      {"do": "confirm", "number": N}  the real confirmation tool on ticket N (its reply)
      {"do": "add", "number": N}      save a new record under N
      {"do": "get", "number": N}      the record as a lookup finds it (its fields)
      {"do": "change", "number": N, "path": [F, ...], "value": V}  look the record up, set the
          value at that path (a field, then keys or indices into it) and save it
      {"do": "append", "number": N, "field": F, "entry": E}  look it up, append E to its list F, save it
    """
    import time

    m = store.module
    find = m._buscar_escalacao if kind == "escalations" else m._buscar_ticket
    save = m._salvar_escalacao if kind == "escalations" else m._salvar_ticket
    confirm = None
    if kind == "tickets":
        from corvexa.agents.feedback import agent

        confirm = next(t for t in agent.make_feedback_tools(storage_path=path) if t.name == "enviar_email_confirmacao")
    print("ready", flush=True)
    for line in sys.stdin:
        cmd = json.loads(line)
        number = cmd["number"]
        if cmd["do"] == "update":
            found = find(number)
            setattr(found, cmd["field"], cmd["value"])
            found.data_atualizacao = datetime.now()
            time.sleep(cmd.get("pause", 0))
            save(found)
            reply = "saved"
        elif cmd["do"] in ("change", "append"):
            found = find(number)
            if cmd["do"] == "append":
                getattr(found, cmd["field"]).append(cmd["entry"])
            else:
                *inner, last = cmd["path"]
                target = found if not inner else getattr(found, inner[0])
                for step in inner[1:]:
                    target = target[step]
                if inner:
                    target[last] = cmd["value"]
                else:
                    setattr(found, last, cmd["value"])
            save(found)
            reply = "saved"
        elif cmd["do"] == "confirm":
            reply = asyncio.run(confirm.on_invoke_tool(None, json.dumps({"protocolo": number})))
        elif cmd["do"] == "add":
            save(m.Escalation(number, "novo", "c", "n", "x", "t", "r", "normal", "pendente") if kind == "escalations"
                 else m.Ticket(number, "duvida", "novo", "x@x.com"))
            reply = "saved"
        else:
            found = find(number)
            reply = None if found is None else {
                k: (v.isoformat() if isinstance(v, datetime) else v) for k, v in vars(found).items()}
        print(json.dumps(reply), flush=True)


def main(argv: list[str]) -> None:
    kind, file, command, *rest = argv
    logging.disable(logging.WARNING)
    store = (Escalations if kind == "escalations" else Tickets)(file)
    if command == "register":
        if len(rest) > 2:
            store.draw_from(int(rest[2]))
        print(json.dumps(asyncio.run(register(store, int(rest[0]), rest[1]))))
    elif command == "save-forever":
        store.fill(int(rest[0]))
        print("filled", flush=True)
        while True:
            store.save()
    elif command == "full":
        print(json.dumps(full(store, file, rest[0])))
    elif command == "serve":
        serve(store, kind, file)
    else:
        raise SystemExit(f"unknown command {command!r}")


if __name__ == "__main__":
    main(sys.argv[1:])
