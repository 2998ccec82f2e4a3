"""Escalation store writes: time per save and the longest event-loop stall per registration,
native vs a Python writer using json.dump(..., indent=2, ensure_ascii=False) on the same records.

Goal at 10k records: >= 10x faster per save. Goal at 100k records: the longest stall of a 1 ms
ticker on the event loop during a registration <= 10 ms (the record is filed on the loop; the
snapshot, the merge with other processes' records and the write run on a worker thread).
The native write also forces the file and its folder to stable storage (fsync); the Python
writer does not.

Run by hand: python bench/bench_escalation_store.py
"""

import asyncio
import datetime as dt
import json
import os
import tempfile
import time

from agents import RunContextWrapper

import corvexa.agents.escalation as esc
from corvexa.models import ContextNote

FIELDS = [
    "protocolo", "motivo", "categoria", "nome_usuario", "contato", "tipo_contato", "resumo_conversa",
    "prioridade", "status", "data_criacao", "data_atualizacao", "atendente", "observacoes",
]


def fill(n):
    esc._escalations_storage = {}
    esc._tenants_escalations = {}
    base = dt.datetime(2024, 1, 8, 9, 30, 0, 123456)
    for i in range(n):
        key = f"ESC-20240108-{i:06X}"
        esc._escalations_storage[key] = esc.Escalation(
            key,
            f"Cobrança duplicada na fatura de janeiro, pedido nº {i} — preciso de estorno urgente",
            "solicitacao",
            f"Usuária Número {i} da Silva",
            f"usuario{i}@exemplo.com.br",
            "email",
            ("Cliente relatou cobrança em duplicidade; já tentou o app e o site, sem sucesso. "
             "Pediu para falar com um atendente humano e informou o número do pedido. ") * 2,
            "urgente",
            "pendente",
            base + dt.timedelta(seconds=i),
            base + dt.timedelta(seconds=i, microseconds=1),
            None,
            None,
        )


def python_persist(path):
    obj = {}
    for key, e in esc._escalations_storage.items():
        entry = {name: getattr(e, name) for name in FIELDS}
        entry["data_criacao"] = e.data_criacao.isoformat()
        entry["data_atualizacao"] = e.data_atualizacao.isoformat()
        obj[key] = entry
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(obj, f, indent=2, ensure_ascii=False)
    os.replace(tmp, path)


def per_save(fn, repeats):
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


async def longest_stall(register, repeats):
    """How much longer than its 1 ms the longest tick of a ticking task took while `register` ran."""
    worst = 0.0
    for _ in range(repeats):
        stop = False
        gaps = []

        async def ticker():
            last = time.perf_counter()
            while not stop:
                await asyncio.sleep(0.001)
                now = time.perf_counter()
                gaps.append(now - last - 0.001)
                last = now

        task = asyncio.create_task(ticker())
        await asyncio.sleep(0.005)
        gaps.clear()
        await register()
        stop = True
        await task
        worst = max(worst, max(gaps))
    return worst


async def main():
    os.environ.pop("ESCALATION_WEBHOOK_URL", None)
    folder = tempfile.mkdtemp()
    native_path = os.path.join(folder, "native.json")
    python_path = os.path.join(folder, "python.json")
    esc._ESCALATION_STORAGE_PATH = native_path
    args = json.dumps({"motivo": "Cobrança duplicada na fatura", "nome_usuario": "Ana", "contato": "ana@x.com",
                       "tipo_contato": "email", "resumo_conversa": "", "categoria": "solicitacao"})
    wrapper = RunContextWrapper(context=ContextNote())

    async def native_register():
        await esc.registrar_escalacao.on_invoke_tool(wrapper, args)

    async def python_register():
        python_persist(python_path)  # what a blocking writer does on the loop

    async def idle():
        await asyncio.sleep(0.05)  # the machine's own noise: the loop only waits

    print(f"{'records':>8} {'MB':>6} {'native ms':>10} {'json.dump ms':>13} {'ratio':>7} "
          f"{'native stall ms':>16} {'python stall ms':>16} {'idle loop ms':>13}")
    for n in (1_000, 10_000, 100_000):
        fill(n)
        repeats = 5 if n < 100_000 else 3
        esc._persist_escalations()
        python_persist(python_path)
        with open(native_path, "rb") as a, open(python_path, "rb") as b:
            assert a.read() == b.read(), "the native file differs from json.dump's"
        native = per_save(esc._persist_escalations, repeats)
        python = per_save(lambda: python_persist(python_path), repeats)
        stall_native = await longest_stall(native_register, repeats)
        stall_python = await longest_stall(python_register, repeats)
        stall_idle = await longest_stall(idle, repeats)
        size = os.path.getsize(native_path) / 1e6
        print(f"{n:>8} {size:>6.1f} {native * 1e3:>10.1f} {python * 1e3:>13.1f} {python / native:>6.1f}x "
              f"{stall_native * 1e3:>16.2f} {stall_python * 1e3:>16.2f} {stall_idle * 1e3:>13.2f}")


if __name__ == "__main__":
    asyncio.run(main())
