"""Saving the ticket file: native store vs a Python writer using json.dump with the file's formatting.

For 1k, 10k and 100k stored tickets: the time of one save (the native save includes the atomic
write and fsync; the Python writer writes straight into the file as json.dump does, with and
without an fsync), a check that both produce the same bytes, the longest event-loop stall
while a feedback tool saves (the ticket is filed on the loop; the snapshot, formatting and
writing run on a worker thread), the same for an idle loop (the machine's own noise), and the
longest time the writer keeps the GIL from another thread.

Run by hand: python bench/bench_tickets.py [folder]   (e.g. /dev/shm to leave the disk out)
"""

import asyncio
import dataclasses
import json
import os
import sys
import tempfile
import time
from datetime import datetime, timedelta
from pathlib import Path

from corvexa.agents.feedback import storage as st

FIELDS = [f.name for f in dataclasses.fields(st.Ticket)]


def py_ticket_to_dict(t):
    d = {}
    for name in FIELDS:
        v = getattr(t, name)
        d[name] = v.isoformat() if name in ("data_criacao", "data_atualizacao") else v
    return d


def py_save(path, buckets, fsync):
    named = [k for k in buckets if k != "_default"]
    if named:
        data = {"version": 2, "tenants": {k: {p.upper(): py_ticket_to_dict(t) for p, t in b.items()}
                                          for k, b in buckets.items()}}
    else:
        data = {"tickets": {p.upper(): py_ticket_to_dict(t) for p, t in buckets.get("_default", {}).items()}}
    path.parent.mkdir(parents=True, exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        json.dump(data, f, indent=2, ensure_ascii=False)
        if fsync:
            f.flush()
            os.fsync(f.fileno())


def fill(n):
    st._tickets_storage = {}
    st._tenants_tickets.clear()
    st._path_stores.clear()
    base = datetime(2025, 3, 5, 14, 7, 0, 123456)
    for i in range(n):
        t = st.Ticket(f"TKT-20250305-{i:06X}", "reclamacao", f"Descrição do problema número {i} — pedido não chegou ✨",
                      f"cliente{i}@example.com", nome_usuario=f"Cliente {i}", telefone_usuario="11 99999-0000",
                      prioridade="alta", data_criacao=base + timedelta(seconds=i), data_atualizacao=base)
        t.historico.append({"data": base.isoformat(), "acao": "Ticket criado", "detalhes": "via agente"})
        st._tickets_storage[t.protocolo] = t


def timed(fn, repeat):
    best = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        best.append(time.perf_counter() - t0)
    return min(best), sum(best) / len(best)


async def loop_stall(path, repeat, save=True):
    """Longest gap between ticks of a 1 ms ticker while tool-style saves run (or, for the
    baseline, while the loop only waits for as long)."""
    gaps = []
    stop = False

    async def ticker():
        last = time.perf_counter()
        while not stop:
            await asyncio.sleep(0.001)
            now = time.perf_counter()
            gaps.append(now - last)
            last = now

    task = asyncio.ensure_future(ticker())
    await asyncio.sleep(0.01)
    gaps.clear()
    one = next(iter(st._tickets_storage.values()))
    for _ in range(repeat):
        if save:
            writer = st._store_put(one, None, path)
            await asyncio.to_thread(writer)
        else:
            await asyncio.sleep(0.05)
    stop = True
    await task
    return max(gaps) - 0.001


def longest_gil_hold(path, repeat):
    """Longest time another Python thread waits for the GIL while the tool's writer runs."""
    import threading

    one = next(iter(st._tickets_storage.values()))
    worst = 0.0
    for _ in range(repeat):
        marks, stop = [], []

        def spin():
            while not stop:
                marks.append(time.perf_counter())
                time.sleep(0)

        th = threading.Thread(target=spin)
        th.start()
        time.sleep(0.005)
        t0 = time.perf_counter()
        st._store_put(one, None, path)()
        t1 = time.perf_counter()
        stop.append(True)
        th.join()
        inside = [t0] + [m for m in marks if t0 <= m <= t1] + [t1]
        worst = max(worst, max(b - a for a, b in zip(inside, inside[1:])))
    return worst


def main():
    tmp = Path(tempfile.mkdtemp(dir=sys.argv[1] if len(sys.argv) > 1 else None))
    native_path, py_path = tmp / "native.json", tmp / "python.json"
    print(f"{'tickets':>8} {'native save':>12} {'json.dump':>10} {'json.dump+fsync':>16} {'speed-up':>9} "
          f"{'loop stall':>11} {'idle loop':>10} {'GIL held':>9} identical")
    for n in (1_000, 10_000, 100_000):
        fill(n)
        st._storage_path = native_path
        repeat = 7 if n < 100_000 else 3
        native = timed(st._save_tickets_to_file, repeat)
        buckets = st._all_buckets()
        py = timed(lambda: py_save(py_path, buckets, False), repeat)
        py_sync = timed(lambda: py_save(py_path, buckets, True), repeat)
        same = native_path.read_bytes() == py_path.read_bytes()
        stall = asyncio.run(loop_stall(native_path, repeat))
        idle = asyncio.run(loop_stall(native_path, repeat, save=False))
        held = longest_gil_hold(native_path, repeat)
        # Best of the runs on both sides: the machine is shared, and the best run shows the work.
        print(f"{n:>8} {native[0] * 1000:>10.1f}ms {py[0] * 1000:>8.1f}ms {py_sync[0] * 1000:>14.1f}ms "
              f"{py[0] / native[0]:>8.1f}x {stall * 1000:>9.2f}ms {idle * 1000:>8.2f}ms {held * 1000:>7.2f}ms {same}")


if __name__ == "__main__":
    sys.exit(main())
