"""The record stores shared by several processes, and what sharing costs one process alone.

1. Save cost at 10k records with no other writer, for the escalation store
   (`_persist_escalations`) and the ticket store (`_save_tickets_to_file`): median of 15 saves
   per round (the two stores alternating), 6 rounds in fresh processes. Goal: within 1.15x of
   the cost before the stores were shared. With BASELINE=<folder holding an installed copy of
   the package from before> the rounds alternate between that copy and this one and the ratio
   of the medians is printed; without it the figures last measured that way are shown.
2. 4 processes x 500 records each into one file, registered through the real tools
   (`registrar_escalacao`, `criar_ticket`), for each store: how many of the 2,000 confirmed
   records the file holds at the end. Goal: none lost.

Run by hand: python bench/bench_store_sharing.py [folder]   (e.g. /dev/shm to leave the disk out)
"""

import json
import multiprocessing as mp
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROUNDS = 6

PROCESSES = 4
PER_PROCESS = 500


def save_cost(folder):
    import bench_escalation_store
    import bench_tickets

    esc, st = bench_escalation_store.esc, bench_tickets.st
    esc._ESCALATION_STORAGE_PATH = str(folder / "escalations.json")
    st._storage_path = folder / "tickets.json"
    bench_escalation_store.fill(10_000)
    bench_tickets.fill(10_000)
    esc._persist_escalations()
    st._save_tickets_to_file()
    times = {"escalations": [], "tickets": []}
    for _ in range(15):
        for name, save in (("escalations", esc._persist_escalations), ("tickets", st._save_tickets_to_file)):
            t0 = time.perf_counter()
            save()
            times[name].append(time.perf_counter() - t0)
    return {k: statistics.median(v) * 1000 for k, v in times.items()}


def worker(kind, path, index, start, out):
    """One host process registering PER_PROCESS records through the real tool of `kind`."""
    import asyncio
    import logging
    import re

    logging.disable(logging.WARNING)
    if kind == "escalations":
        os.environ["CORVEXA_ESCALATION_STORAGE"] = path
        os.environ.pop("ESCALATION_WEBHOOK_URL", None)
        import corvexa.agents.escalation as esc

        tool = esc.registrar_escalacao
        fields = {"nome_usuario": "Ana", "contato": "ana@example.com", "tipo_contato": "email",
                  "resumo_conversa": "", "categoria": "solicitacao"}
        text = "motivo"
    else:
        os.environ.pop("FEEDBACK_EMAIL_DESTINO", None)
        from corvexa.agents.feedback import agent as fb_agent
        from corvexa.agents.feedback import storage as st

        st.configure_feedback_storage(storage_path=path)
        tool = next(t for t in fb_agent.make_feedback_tools() if t.name == "criar_ticket")
        fields = {"tipo": "duvida", "email_usuario": "ana@example.com", "nome_usuario": "Ana",
                  "telefone_usuario": "", "categoria": ""}
        text = "descricao"

    async def run():
        numbers = []
        for i in range(PER_PROCESS):
            reply = await tool.on_invoke_tool(None, json.dumps({**fields, text: f"Processo {index}, pedido {i}"}))
            found = re.search(r"\*\*Protocolo:\*\* (\S+)", reply)
            if found:
                numbers.append(found.group(1))
        return numbers

    start.wait()
    out.put(asyncio.run(run()))


def shared_file(kind, path, held):
    ctx = mp.get_context("spawn")
    start, out = ctx.Event(), ctx.Queue()
    procs = [ctx.Process(target=worker, args=(kind, str(path), i, start, out)) for i in range(PROCESSES)]
    for p in procs:
        p.start()
    time.sleep(3)  # every child imported the package
    t0 = time.perf_counter()
    start.set()
    confirmed = [n for _ in procs for n in out.get()]
    took = time.perf_counter() - t0
    for p in procs:
        p.join()
    on_disk = held(json.loads(path.read_text("utf-8")))
    lost = len(set(confirmed) - on_disk)
    return len(confirmed), lost, took


def escalation_keys(data):
    buckets = data["tenants"].values() if "tenants" in data else [data]
    return {k for b in buckets for k in b}


def ticket_keys(data):
    buckets = data["tenants"].values() if "tenants" in data else [data.get("tickets", {})]
    return {k for b in buckets for k in b}


def save_cost_round(folder, package_dir):
    """One round of save_cost in a fresh process, on the package found in `package_dir` (None:
    the installed one)."""
    env = dict(os.environ)
    if package_dir:
        env["PYTHONPATH"] = package_dir + os.pathsep + env.get("PYTHONPATH", "")
    code = ("import json, sys; sys.path.insert(0, sys.argv[2]); from pathlib import Path; "
            "import tempfile, bench_store_sharing as b; "
            "print(json.dumps(b.save_cost(Path(tempfile.mkdtemp(dir=sys.argv[1])))))")
    out = subprocess.run([sys.executable, "-c", code, str(folder), os.path.dirname(os.path.abspath(__file__))],
                         env=env, capture_output=True, text=True, check=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def main():
    folder = Path(tempfile.mkdtemp(dir=sys.argv[1] if len(sys.argv) > 1 else None))
    baseline = os.environ.get("BASELINE")
    now, before = {"escalations": [], "tickets": []}, {"escalations": [], "tickets": []}
    for _ in range(ROUNDS):
        for name, ms in save_cost_round(folder, None).items():
            now[name].append(ms)
        if baseline:
            for name, ms in save_cost_round(folder, baseline).items():
                before[name].append(ms)
    for name in now:
        ms = statistics.median(now[name])
        if baseline:
            was = statistics.median(before[name])
            ratio = f"before {was:7.1f} ms, {ms / was:.2f}x (goal <= 1.15x)"
        else:
            ratio = "(set BASELINE to compare with a build from before)"
        print(f"save at 10k records, {name:<11}: {ms:7.1f} ms  {ratio}")
    for name, held in (("escalations", escalation_keys), ("tickets", ticket_keys)):
        path = folder / f"shared-{name}.json"
        confirmed, lost, took = shared_file(name, path, held)
        print(f"{PROCESSES} processes x {PER_PROCESS} {name:<11}: {confirmed} confirmed, {lost} lost "
              f"({lost / max(confirmed, 1):.0%}, goal 0) in {took:.1f} s")


if __name__ == "__main__":
    main()
