"""Two clients' networks in one host: the escalation and ticket tools of a client's network never
read or write another client's records, in one process and across worker processes sharing the
store file. A turn whose context names no tenant files under the network's client key."""

from __future__ import annotations

import json
import os
import pathlib
import shutil
import subprocess
import sys

import pytest
from agents import RunContextWrapper

from corvexa.models import ContextNote
from tests.support.escalation import esc  # noqa: F401

REPO = pathlib.Path(__file__).resolve().parents[2]
EXAMPLE = REPO / "examples" / "clients" / "clinica_jacaranda"

# Contexts of turns that name no tenant.
UNNAMED = [None, ContextNote(), ContextNote(tenant_id=""), ContextNote(tenant_id="_default"), {"tenant_id": ""}]

ARGS = {"motivo": "Quero cancelar meu plano", "nome_usuario": "Ana Souza", "contato": "ana@acme.example",
        "tipo_contato": "email", "resumo_conversa": "", "categoria": "solicitacao"}


@pytest.fixture
def root(tmp_path):
    for client in ("acme", "beta"):
        shutil.copytree(EXAMPLE, tmp_path / client, ignore=shutil.ignore_patterns("guardrails_config.yaml"))
    return tmp_path


def escalation_tools(root, client):
    from corvexa.network import create_standard_network

    net = create_standard_network(templates_root=root, client=client,
                                  feedback_storage_path=pathlib.Path(root) / f"{client}-tickets.json")
    return {t.name: t for t in net.escalation.tools}


async def register(tools, context):
    reply = await tools["registrar_escalacao_scoped"].on_invoke_tool(RunContextWrapper(context=context),
                                                                     json.dumps(ARGS))
    return reply.split("**Protocolo:** ")[1].split()[0]


async def look_up(tools, context, protocolo):
    return await tools["consultar_escalacao"].on_invoke_tool(RunContextWrapper(context=context),
                                                             json.dumps({"protocolo": protocolo}))


@pytest.mark.parametrize("context", UNNAMED, ids=["none", "no-tenant", "empty", "_default", "mapping"])
async def test_a_turn_without_tenant_files_under_the_networks_client(esc, root, context):  # noqa: F811
    acme, beta = escalation_tools(root, "acme"), escalation_tools(root, "beta")
    protocolo = await register(acme, context)

    assert esc._escalations_storage == {} and list(esc._tenants_escalations) == ["acme"]
    assert "Ana Souza" in await look_up(acme, context, protocolo)
    for other in UNNAMED:
        shown = await look_up(beta, other, protocolo)
        assert shown.startswith("❌ **Escalação não encontrada:**") and "Ana Souza" not in shown
    # The module's own tool, used outside a network, keeps the process-wide bucket.
    assert (await look_up({"consultar_escalacao": esc.consultar_escalacao}, context, protocolo)).startswith("❌")


async def test_a_tenant_the_context_names_is_kept(esc, root):  # noqa: F811
    acme, beta = escalation_tools(root, "acme"), escalation_tools(root, "beta")
    protocolo = await register(acme, ContextNote(tenant_id="loja-7"))
    assert list(esc._tenants_escalations) == ["loja-7"]
    assert "Ana Souza" in await look_up(beta, ContextNote(tenant_id="loja-7"), protocolo)
    assert (await look_up(acme, None, protocolo)).startswith("❌")


WORKER = """
import asyncio, json, sys
sys.path.insert(0, {repo!r})
from tests.corvexa.test_tenant_isolation import escalation_tools, look_up, register

async def main(action, client, protocolo):
    tools = escalation_tools({root!r}, client)
    if action == "register":
        print(await register(tools, None))
    else:
        print(json.dumps(await look_up(tools, None, protocolo)))

asyncio.run(main(*sys.argv[1:4]))
"""


def test_worker_processes_sharing_the_store_keep_clients_apart(root, tmp_path):
    env = dict(os.environ, CORVEXA_ESCALATION_STORAGE=str(tmp_path / "escalations.json"))
    for name in ("ESCALATION_WEBHOOK_URL", "ESCALATION_WEBHOOK_SECRET", "CORVEXA_PRODUCTION"):
        env.pop(name, None)
    script = WORKER.format(repo=str(REPO), root=str(root))

    def worker(*argv):
        done = subprocess.run([sys.executable, "-c", script, *argv, ""], env=env, capture_output=True, text=True,
                              timeout=300, check=True)  # a hang guard only: loaded CI machines are slow
        return done.stdout.strip().splitlines()[-1]

    protocolo = worker("register", "acme")
    assert "Ana Souza" in json.loads(worker("look_up", "acme", protocolo))
    assert json.loads(worker("look_up", "beta", protocolo)).startswith("❌ **Escalação não encontrada:**")
    stored = json.loads((tmp_path / "escalations.json").read_text(encoding="utf-8"))
    assert list(stored["tenants"]) == ["acme"]


# ----- tickets: the feedback tools of two clients' networks sharing one ticket file -------------

TICKET = {"tipo": "reclamacao", "descricao": "A cobrança veio em dobro este mês", "email_usuario": "ana@acme.example",
          "nome_usuario": "Ana Souza"}


def ticket_tools(root, client, tickets):
    from corvexa.network import create_standard_network

    net = create_standard_network(templates_root=root, client=client, feedback_storage_path=tickets)
    return {t.name: t for t in net.feedback.tools}


async def open_ticket(tools, context):
    reply = await tools["criar_ticket"].on_invoke_tool(RunContextWrapper(context=context), json.dumps(TICKET))
    return reply.split("**Protocolo:** ")[1].split()[0]


async def confirm(tools, context, protocolo):
    return await tools["enviar_email_confirmacao"].on_invoke_tool(RunContextWrapper(context=context),
                                                                  json.dumps({"protocolo": protocolo}))


@pytest.fixture
def tickets(root, monkeypatch):
    from corvexa.agents.feedback import storage as st

    monkeypatch.setattr(st, "_tickets_storage", {})
    monkeypatch.setattr(st, "_tenants_tickets", {})
    monkeypatch.setattr(st, "_path_stores", {})
    monkeypatch.setattr(st, "_pending_tool_files", [])
    return root / "shared-tickets.json"


@pytest.mark.parametrize("context", UNNAMED, ids=["none", "no-tenant", "empty", "_default", "mapping"])
async def test_a_ticket_opened_without_tenant_stays_with_the_networks_client(root, tickets, context):
    acme, beta = ticket_tools(root, "acme", tickets), ticket_tools(root, "beta", tickets)
    protocolo = await open_ticket(acme, context)
    for other in UNNAMED:
        assert "não encontrado" in await confirm(beta, other, protocolo)  # beta never mails acme's user
    assert "não encontrado" not in await confirm(acme, context, protocolo)
    # A tenant the turn names is kept: beta reaches the ticket only under that name.
    named = await open_ticket(beta, ContextNote(tenant_id="loja-7"))
    assert "não encontrado" not in await confirm(acme, ContextNote(tenant_id="loja-7"), named)
    assert "não encontrado" in await confirm(acme, None, named)


TICKET_WORKER = """
import asyncio, json, sys
sys.path.insert(0, {repo!r})
from tests.corvexa.test_tenant_isolation import confirm, open_ticket, ticket_tools

async def main(action, client, protocolo):
    tools = ticket_tools({root!r}, client, {tickets!r})
    if action == "open":
        print(await open_ticket(tools, None))
    else:
        print(json.dumps(await confirm(tools, None, protocolo)))

asyncio.run(main(*sys.argv[1:4]))
"""


def test_worker_processes_sharing_the_ticket_file_keep_clients_apart(root, tmp_path):
    env = dict(os.environ)
    for name in ("SMTP_HOST", "SMTP_USER", "SMTP_PASSWORD", "FEEDBACK_EMAIL_DESTINO"):
        env.pop(name, None)
    shared = tmp_path / "shared-tickets.json"
    script = TICKET_WORKER.format(repo=str(REPO), root=str(root), tickets=str(shared))

    def worker(*argv):
        done = subprocess.run([sys.executable, "-c", script, *argv, ""], env=env, capture_output=True, text=True,
                              timeout=60, check=True)
        return done.stdout.strip().splitlines()[-1]

    protocolo = worker("open", "acme")
    assert "não encontrado" in json.loads(worker("confirm", "beta", protocolo))
    assert "não encontrado" not in json.loads(worker("confirm", "acme", protocolo))
    assert protocolo in shared.read_text(encoding="utf-8")
