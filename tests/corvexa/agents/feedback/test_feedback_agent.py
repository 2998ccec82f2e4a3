"""The feedback agent and its ticket tools: bound settings and files, replies, e-mails and a scripted turn."""

from __future__ import annotations

import asyncio
import json
import logging
from pathlib import Path
from types import SimpleNamespace

import pytest
from agents import Agent, FunctionTool, Runner

import corvexa.agents as agents_pkg
from corvexa.agents.feedback import agent as fb_agent
from corvexa.agents.feedback import email as fb_email
from corvexa.agents.feedback import storage as st
from corvexa.prompts.feedback import get_feedback_prompt
from tests.support.scripted import call_tool, say, scripted_model
from tests.support.smtp_server import RawSmtp

pytestmark = pytest.mark.asyncio

GOOD = {"tipo": "Reclamacao", "descricao": "O pedido chegou quebrado ontem", "email_usuario": "ana@example.com",
        "nome_usuario": "Ana", "telefone_usuario": "", "categoria": ""}


def run_ctx(tenant=None):
    return SimpleNamespace(context=SimpleNamespace(tenant_id=tenant))


async def invoke(tool: FunctionTool, args: dict, tenant=None) -> str:
    return await tool.on_invoke_tool(run_ctx(tenant), json.dumps(args))


def tools_by_name(tools):
    return {t.name: t for t in tools}


def file_tickets(path: Path) -> dict:
    data = json.loads(path.read_text(encoding="utf-8"))
    if "tenants" in data:
        return {t: dict(b) for t, b in data["tenants"].items()}
    return {"_default": data["tickets"]}


async def test_agent_from_the_builders_keywords(store, tmp_path):
    extra = FunctionTool(name="extra", description="x", params_json_schema={"type": "object", "properties": {}},
                         on_invoke_tool=lambda c, a: "x")
    agent = agents_pkg.create_feedback_agent(
        protocol_prefix="SUP", email_brand_color="#111111", email_brand_name="Loja", email_sla_message="Em 2h.",
        ticket_types=["duvida", "problema"], tools=[extra], guardrails=None, yaml_instructions="Regra extra.",
        style_instructions="\n\nEstilo.", single_reply=False, model=None, storage_path=tmp_path / "t.json")
    assert isinstance(agent, Agent) and agent.name == "Feedback Agent"
    assert [t.name for t in agent.tools] == ["criar_ticket", "enviar_email_confirmacao", "extra"]
    prompt = get_feedback_prompt(ticket_types=["duvida", "problema"], protocol_prefix="SUP", brand_name="Loja",
                                 sla_message="Em 2h.")
    assert agent.instructions == prompt + "\n\nRegra extra.\n\nEstilo."
    assert agents_pkg.FeedbackAgent is Agent
    with pytest.raises(TypeError, match="ticket_types"):
        agents_pkg.create_feedback_agent(ticket_types=("duvida",))
    with pytest.raises(TypeError):
        agents_pkg.create_feedback_agent(email_brand_name=None)


@pytest.mark.parametrize("context", [SimpleNamespace(tenant_id="acme"), {"tenant_id": "acme"}], ids=["object", "mapping"])
async def test_create_ticket_stores_saves_and_replies(store, context):
    tools = tools_by_name(fb_agent.make_feedback_tools("SUP", {"sla_message": "Em até 2h."}))
    reply = await tools["criar_ticket"].on_invoke_tool(SimpleNamespace(context=context), json.dumps(GOOD))
    (ticket,) = st._listar_tickets(tenant_id="acme")
    assert ticket.protocolo.startswith("SUP-") and ticket.tipo == "reclamacao" and ticket.prioridade == "alta"
    assert [h["acao"] for h in ticket.historico] == ["Ticket criado"]
    assert reply.startswith("✅ **Ticket criado com sucesso!**") and ticket.protocolo in reply and "Em até 2h." in reply
    assert list(file_tickets(store)) == ["acme"]


@pytest.mark.parametrize("change, allowed, expected", [
    ({"tipo": "xyz"}, None, "❌ Tipo de ticket inválido"),
    ({"tipo": "reclamacao"}, ["duvida", "Elogio "], "Tipos disponíveis: duvida, elogio."),
    ({"descricao": "curta"}, None, "❌ A descrição precisa ter pelo menos 10 caracteres"),
    ({"email_usuario": "ana@semponto"}, None, "❌ Email inválido"),
    ({"email_usuario": "joão@example.com"}, None, "❌ Email inválido"),
])
async def test_refused_input_is_a_reply(store, change, allowed, expected):
    tools = tools_by_name(fb_agent.make_feedback_tools(allowed_ticket_types=allowed))
    reply = await invoke(tools["criar_ticket"], {**GOOD, **change})
    assert expected in reply and st._all_buckets() == {} and not store.exists()


async def test_malformed_arguments_never_raise(store):
    tools = tools_by_name(fb_agent.make_feedback_tools())
    assert (await invoke(tools["criar_ticket"], {**GOOD, "tipo": 5})).startswith("An error occurred")
    assert (await invoke(tools["enviar_email_confirmacao"], {})).startswith("An error occurred")


async def test_protocol_drawn_again_while_taken(store, monkeypatch):
    tools = tools_by_name(fb_agent.make_feedback_tools())
    first = await invoke(tools["criar_ticket"], GOOD)
    taken = st._listar_tickets()[0].protocolo
    draws = iter([taken, taken.lower(), "TKT-20250101-FFFFFF"])
    monkeypatch.setattr(st, "_gerar_protocolo", lambda prefix=None: next(draws))
    second = await invoke(tools["criar_ticket"], GOOD)
    assert "TKT-20250101-FFFFFF" in second and taken in first
    assert sorted(t.protocolo for t in st._listar_tickets()) == sorted([taken, "TKT-20250101-FFFFFF"])


@pytest.mark.parametrize("other_name", ["relative", "symlinked folder"])
async def test_one_file_under_two_names_is_one_store(store, tmp_path, monkeypatch, other_name):
    real = tmp_path / "real"
    real.mkdir()
    monkeypatch.chdir(tmp_path)
    if other_name == "relative":
        other = Path("real") / "tickets.json"
    else:
        (tmp_path / "link").symlink_to(real)
        other = tmp_path / "link" / "tickets.json"
    one = tools_by_name(fb_agent.make_feedback_tools(storage_path=real / "tickets.json"))
    two = tools_by_name(fb_agent.make_feedback_tools(storage_path=other))
    for i in range(10):
        for tools in (one, two):
            assert "Ticket criado" in await invoke(tools["criar_ticket"], GOOD)
    assert len(file_tickets(real / "tickets.json")["_default"]) == 20


@pytest.mark.parametrize("explicit_file", [False, True])
async def test_two_networks_keep_their_tickets_apart(store, tmp_path, explicit_file):
    """Two clients' agents in one process, built as the network builder does (agent, then the store's
    settings): each writes its own file with its own prefix, whatever network was built last."""
    one, two = tmp_path / "one" / "tickets.json", tmp_path / "two" / "tickets.json"
    two.parent.mkdir()
    old = st._ticket_to_dict(st.Ticket("OLD-1", "duvida", "ticket antigo", "x@x.com"))
    two.write_text(json.dumps({"tickets": {"OLD-1": old}}), encoding="utf-8")
    agents_built = []
    for prefix, path, types in (("UM", one, ["reclamacao"]), ("DOIS", two, None)):
        agent = agents_pkg.create_feedback_agent(protocol_prefix=prefix, email_brand_name=prefix, ticket_types=types,
                                                 storage_path=path if explicit_file else None)
        st.configure_feedback_storage(protocol_prefix=prefix, email_brand_name=prefix, allowed_ticket_types=types,
                                      storage_path=path)
        agents_built.append(tools_by_name(agent.tools))
    t1, t2 = agents_built
    await invoke(t1["criar_ticket"], GOOD)
    await invoke(t2["criar_ticket"], {**GOOD, "tipo": "elogio"}, tenant="acme")
    await invoke(t1["criar_ticket"], GOOD, tenant="acme")
    assert "Tipo de ticket inválido" in await invoke(t1["criar_ticket"], {**GOOD, "tipo": "elogio"})
    f1, f2 = file_tickets(one), file_tickets(two)
    assert all(k.startswith("UM-") for b in f1.values() for k in b) and set(f1) == {"_default", "acme"}
    assert set(f2["_default"]) == {"OLD-1"} and all(k.startswith("DOIS-") for k in f2["acme"])
    # A ticket of one client is not found through the other's tools.
    number = next(iter(f1["acme"]))
    assert "não encontrado" in await invoke(t2["enviar_email_confirmacao"], {"protocolo": number}, tenant="acme")


async def test_unbound_tools_follow_the_process_wide_settings(store, tmp_path):
    tools = tools_by_name(fb_agent.make_feedback_tools())
    st.configure_feedback_storage(protocol_prefix="GLB", allowed_ticket_types=["Elogio"],
                                  storage_path=tmp_path / "global.json")
    assert "inválido" in await invoke(tools["criar_ticket"], GOOD)
    await invoke(tools["criar_ticket"], {**GOOD, "tipo": "elogio"})
    (number,) = file_tickets(tmp_path / "global.json")["_default"]
    assert number.startswith("GLB-")


async def test_bound_file_is_read_before_first_use(store, tmp_path):
    path = tmp_path / "bound.json"
    old = st._ticket_to_dict(st.Ticket("OLD-1", "duvida", "ticket antigo", "x@x.com"))
    path.write_text(json.dumps({"version": 2, "tenants": {"acme": {"OLD-1": old}}}), encoding="utf-8")
    tools = tools_by_name(fb_agent.make_feedback_tools(storage_path=str(path)))
    await invoke(tools["criar_ticket"], GOOD, tenant="acme")
    assert list(file_tickets(path)["acme"])[0] == "OLD-1" and len(file_tickets(path)["acme"]) == 2


async def test_confirmation_and_team_mail(store, smtp_server, monkeypatch):
    monkeypatch.setattr(fb_email, "FEEDBACK_EMAIL_DESTINO", "equipe@example.com")
    tools = tools_by_name(fb_agent.make_feedback_tools("SUP", {"brand_name": "Loja", "brand_color": "#222222"}))
    created = await invoke(tools["criar_ticket"], GOOD, tenant="acme")
    assert "Nossa equipe foi notificada" in created
    number = st._listar_tickets(tenant_id="acme")[0].protocolo
    reply = await invoke(tools["enviar_email_confirmacao"], {"protocolo": number.lower()}, tenant="acme")
    assert reply.startswith("✅ Email de confirmação enviado para ana@example.com")
    team, user = smtp_server.messages
    assert team.rcpt_tos == ["equipe@example.com"] and user.rcpt_tos == ["ana@example.com"]
    assert number in team.content.decode() and "Loja" in user.content.decode()
    saved = st._ticket_from_dict(file_tickets(store)["acme"][number])
    assert [h["acao"] for h in saved.historico] == ["Ticket criado", "Email de confirmação enviado"]
    assert "não encontrado" in await invoke(tools["enviar_email_confirmacao"], {"protocolo": number})


async def test_refusing_server_gives_a_reply_not_an_error(store, smtp_settings, caplog):
    server = RawSmtp({"STARTTLS": "454 TLS not available"}, ehlo_extra="250-STARTTLS\r\n")
    try:
        smtp_settings(server.port)
        tools = tools_by_name(fb_agent.make_feedback_tools())
        await invoke(tools["criar_ticket"], GOOD)
        number = st._listar_tickets()[0].protocolo
        with caplog.at_level(logging.ERROR, logger="corvexa.agents.feedback.email"):
            reply = await invoke(tools["enviar_email_confirmacao"], {"protocolo": number})
    finally:
        server.close()
    assert reply.startswith("⚠️ Não foi possível enviar o email de confirmação") and number in reply
    assert [r.getMessage() for r in caplog.records if r.name == "corvexa.agents.feedback.email"] == [
        "Erro ao enviar email"]
    assert "s3cr3t-pw" not in caplog.text


async def test_sending_never_holds_the_loop(store, smtp_settings, monkeypatch):
    server = RawSmtp({}, hang_after_greeting=True)
    try:
        smtp_settings(server.port)
        monkeypatch.setattr(fb_email, "SMTP_TIMEOUT", 30.0)  # the server ends the wait below
        tools = tools_by_name(fb_agent.make_feedback_tools())
        await invoke(tools["criar_ticket"], GOOD)
        number = st._listar_tickets()[0].protocolo
        task = asyncio.ensure_future(invoke(tools["enviar_email_confirmacao"], {"protocolo": number}))
        seen_running = 0
        while seen_running < 5 and not task.done():
            await asyncio.sleep(0.01)
            seen_running += not task.done()
        server.close()  # drops the held connection (or the one still waiting to be accepted): the send fails
        assert seen_running == 5 and "⚠️" in await task
    finally:
        server.close()


async def test_scripted_turn_creates_and_confirms(store, smtp_server, monkeypatch):
    monkeypatch.setattr(st, "_gerar_protocolo", lambda prefix=None: f"{prefix}-20250305-ABC123")
    model = scripted_model(
        call_tool("criar_ticket", GOOD),
        call_tool("enviar_email_confirmacao", {"protocolo": "SUP-20250305-ABC123"}),
        say("Seu ticket SUP-20250305-ABC123 foi registrado."),
    )
    agent = agents_pkg.create_feedback_agent(protocol_prefix="SUP", email_brand_name="Loja", model=model)
    result = await Runner.run(agent, "Quero reclamar do meu pedido", context=SimpleNamespace(tenant_id="acme"))
    assert result.final_output == "Seu ticket SUP-20250305-ABC123 foi registrado."
    outputs = [i.output for i in result.new_items if getattr(i, "type", "") == "tool_call_output_item"]
    assert outputs[0].startswith("✅ **Ticket criado") and outputs[1].startswith("✅ Email de confirmação enviado")
    assert list(file_tickets(store)["acme"]) == ["SUP-20250305-ABC123"]
    assert smtp_server.messages[0].rcpt_tos == ["ana@example.com"]


async def test_meddling_with_the_stores_never_crashes(store, tmp_path):
    agent_tools = tools_by_name(agents_pkg.create_feedback_agent().tools)
    st._pending_tool_files[-1].clear()  # the agent's file cell, emptied from outside
    bound = tools_by_name(fb_agent.make_feedback_tools(storage_path=tmp_path / "b.json"))
    await invoke(bound["criar_ticket"], GOOD)
    key = next(iter(st._path_stores))
    for junk in (["only one"], 5, [1, 2]):
        st._path_stores[key] = junk
        reply = await invoke(bound["criar_ticket"], GOOD)
        assert reply.startswith(("✅", "An error occurred"))
    assert (await invoke(agent_tools["criar_ticket"], GOOD)).startswith("✅")
    assert list(file_tickets(store)["_default"])
