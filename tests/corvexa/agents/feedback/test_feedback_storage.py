"""Ticket record, store, ticket file and storage settings."""

from __future__ import annotations

import json
import logging
import os
import re
import subprocess
import sys
import textwrap
from collections import OrderedDict
from datetime import datetime
from pathlib import Path

import pytest

from corvexa.agents.feedback import email as fb_email
from corvexa.agents.feedback import storage as st
from corvexa.agents.feedback.storage import Ticket, TicketPriority, TicketStatus, TicketType

ERRORS = "corvexa.agents.feedback.storage"


def ticket(protocolo="TKT-20250305-ABCDEF", **kw):
    base = dict(tipo="duvida", descricao="Minha dúvida sobre o serviço ✨", email_usuario="ana@example.com")
    base.update(kw)
    return Ticket(protocolo, **base)


def file_text(path: Path) -> str:
    return path.read_text(encoding="utf-8")


def expected_file(buckets: dict) -> str:
    """What json.dump(..., indent=2, ensure_ascii=False) writes for these buckets."""
    entries = lambda b: {k.upper(): st._ticket_to_dict(t) for k, t in b.items()}
    named = [k for k in buckets if k != "_default"]
    if named:
        obj = {"version": 2, "tenants": {k: entries(b) for k, b in buckets.items()}}
    else:
        obj = {"tickets": entries(buckets.get("_default", {}))}
    return json.dumps(obj, indent=2, ensure_ascii=False)


# ----- record --------------------------------------------------------------------------------

def test_record_defaults_history_and_vocabularies():
    before = datetime.now()
    t = Ticket("P", "duvida", "d", "e@x.com")
    assert (t.nome_usuario, t.telefone_usuario, t.prioridade, t.status, t.categoria) == ("", "", "normal", "aberto", "")
    assert t.resposta is None and t.atendente is None and t.historico == []
    assert before <= t.data_criacao <= t.data_atualizacao and t.data_criacao.tzinfo is None
    other = Ticket("Q", "duvida", "d", "e@x.com")
    t.adicionar_historico("Criado")
    t.adicionar_historico(acao="Respondido", detalhes="ok")
    assert other.historico == []
    assert [(h["acao"], h["detalhes"]) for h in t.historico] == [("Criado", ""), ("Respondido", "ok")]
    assert list(t.historico[0]) == ["data", "acao", "detalhes"]
    assert datetime.fromisoformat(t.historico[1]["data"]) <= t.data_atualizacao
    created = t.data_criacao
    assert t.data_criacao == created and t == t and Ticket.__module__ == "corvexa.agents.feedback.storage"
    assert TicketStatus.AGUARDANDO == "aguardando_usuario" and TicketType("elogio") is TicketType.ELOGIO
    assert isinstance(TicketPriority.ALTA, str) and [m.value for m in TicketType][-1] == "outro"


@pytest.mark.parametrize("args", [(None,), ("ok", None), (TicketType.DUVIDA,)])
def test_history_refuses_non_str_and_leaves_record(args):
    t = ticket()
    stamp = t.data_atualizacao
    with pytest.raises(TypeError, match="str"):
        t.adicionar_historico(*args)
    assert t.historico == [] and t.data_atualizacao == stamp


# ----- protocol numbers and store -------------------------------------------------------------

@pytest.mark.parametrize("prefix, start", [(None, "TKT-"), ("abc", "abc-"), ("", "-")])
def test_protocol_numbers(store, prefix, start):
    p = st._gerar_protocolo(prefix)
    assert p.startswith(start)
    assert re.fullmatch(re.escape(start) + datetime.now().strftime("%Y%m%d") + r"-[0-9A-F]{6}", p)
    st._protocol_prefix = "ZZ"
    assert st._gerar_protocolo().startswith("ZZ-")


def test_save_find_list_within_tenants(store):
    a = ticket("tkt-1", email_usuario="Ana@Example.com", data_criacao=datetime(2025, 1, 1))
    b = ticket("TKT-2", status="resolvido", email_usuario="bia@example.com", data_criacao=datetime(2025, 1, 3))
    c = ticket("TKT-3", email_usuario="bia@example.com", data_criacao=datetime(2025, 1, 3))
    for t in (a, b, c):
        st._salvar_ticket(t, tenant_id="acme")
    assert st._buscar_ticket("TKT-1", tenant_id="acme") is a
    assert st._buscar_ticket("tkt-1", tenant_id="acme") is a
    assert st._buscar_ticket(" TKT-1", tenant_id="acme") is None
    assert st._buscar_ticket("TKT-1") is None and st._buscar_ticket("TKT-1", tenant_id="other") is None
    assert st._listar_tickets(tenant_id="acme") == [b, c, a]  # newest first, ties in bucket order
    assert st._listar_tickets("ana@example.COM", tenant_id="acme") == [a]
    assert st._listar_tickets("ana@", tenant_id="acme") == []
    assert st._listar_tickets("", "Aberto", tenant_id="acme") == [c, a]
    assert st._listar_tickets() == [] and st._listar_tickets(tenant_id="other") == []
    again = ticket("TKT-1")
    st._salvar_ticket(again, tenant_id="acme")
    assert st._buscar_ticket("tkt-1", tenant_id="acme") is again and len(st._listar_tickets(tenant_id="acme")) == 3


@pytest.mark.parametrize("call", [
    lambda: st._buscar_ticket(None),
    lambda: st._salvar_ticket(ticket(), tenant_id=TicketType.DUVIDA),
    lambda: st._listar_tickets(email=1),
    lambda: st._gerar_protocolo(prefix=TicketType.OUTRO),
    lambda: st._bucket_for(5),
])
def test_store_argument_types(store, call):
    with pytest.raises(TypeError):
        call()
    assert not store.exists()


def test_buckets(store):
    assert st._all_buckets() == {}
    default = st._bucket_for(None)
    assert st._bucket_for("") is default and st._bucket_for("_default") is default
    acme = st._bucket_for("acme")
    assert st._bucket_for("acme") is acme and "acme" in st._tenants_tickets and st._all_buckets() == {}
    replaced = {"X": ticket("X")}
    st._tickets_storage = replaced
    assert st._bucket_for(None) is replaced
    acme["Y"] = ticket("Y")
    assert list(st._all_buckets()) == ["_default", "acme"]


# ----- the ticket file ------------------------------------------------------------------------

def test_file_layouts_are_json_dump_bytes(store):
    st._salvar_ticket(ticket("tkt-a"))
    text = file_text(store)
    assert text == expected_file(st._all_buckets()) and '"version"' not in text and not text.endswith("\n")
    assert "✨" in text and "TKT-A" in text and '"protocolo": "tkt-a"' in text
    assert store.stat().st_mode & 0o777 == 0o600
    t = ticket("TKT-B", historico=[{"data": "x", "acao": "a", "detalhes": "linha\n\"q\""}], resposta="ok")
    st._salvar_ticket(t, tenant_id="acme")
    assert list(json.loads(file_text(store))["tenants"]) == ["_default", "acme"]
    assert file_text(store) == expected_file(st._all_buckets())


def test_named_tenant_only_has_no_default_member(store):
    st._salvar_ticket(ticket(), tenant_id="acme")
    assert list(json.loads(file_text(store))["tenants"]) == ["acme"]


def test_missing_folders_are_created(store, monkeypatch, tmp_path):
    deep = tmp_path / "a" / "b" / "c.json"
    monkeypatch.setattr(st, "_storage_path", deep)
    st._salvar_ticket(ticket())
    assert json.loads(file_text(deep))["tickets"]


def write_json(path: Path, obj) -> None:
    path.write_text(json.dumps(obj, indent=2, ensure_ascii=False), encoding="utf-8")


def entry(protocolo, **kw):
    d = st._ticket_to_dict(ticket(protocolo, data_criacao=datetime(2025, 3, 5, 14, 7, 0, 123456)))
    d.update(kw)
    return d


def test_v2_file_with_default_only_comes_back_as_v1(store):
    write_json(store, {"version": 2, "tenants": {"_default": {"tkt-x": entry("tkt-x")}, "empty": {}}})
    found = st._buscar_ticket("TKT-X")
    assert found.protocolo == "tkt-x" and found.data_criacao == datetime(2025, 3, 5, 14, 7, 0, 123456)
    assert st._tenants_tickets == {"empty": {}}
    st._salvar_ticket(ticket("NEW"))
    assert list(json.loads(file_text(store))) == ["tickets"]
    assert list(json.loads(file_text(store))["tickets"]) == ["TKT-X", "NEW"]


@pytest.mark.parametrize("content", [{}, {"tickets": {}}, {"version": 1, "tickets": {}}])
def test_empty_files_load_as_empty_store(store, content, caplog):
    write_json(store, content)
    assert st._listar_tickets() == [] and not caplog.records


def test_no_file_loads_nothing(store, caplog):
    assert st._buscar_ticket("X") is None and not store.exists() and not caplog.records


@pytest.mark.parametrize("bad", [
    entry("TKT-2", extra=1),
    {k: v for k, v in entry("TKT-2").items() if k != "data_atualizacao"},
    entry("TKT-2", data_criacao="05/03/2025"),
    "not an object",
])
def test_bad_entry_costs_no_other_entry(store, caplog, bad):
    write_json(store, {"tickets": {"TKT-1": entry("TKT-1"), "TKT-2": bad, "TKT-3": entry("TKT-3")}})
    original = file_text(store)
    with caplog.at_level(logging.ERROR, logger=ERRORS):
        assert [t.protocolo for t in st._listar_tickets()] == ["TKT-1", "TKT-3"]
    assert [r.getMessage() for r in caplog.records] == ["Erro ao carregar tickets do arquivo"]
    assert caplog.records[0].exc_info
    caplog.clear()
    with caplog.at_level(logging.ERROR, logger=ERRORS):
        st._salvar_ticket(ticket("TKT-4"))
    # The file that could not be read whole is kept aside before it is written over.
    aside = [p for p in store.parent.iterdir() if p.name.startswith("tickets.json.corrupt-")]
    assert len(aside) == 1 and aside[0].read_text(encoding="utf-8") == original
    assert len(caplog.records) == 1 and "kept aside" in caplog.records[0].getMessage()
    assert list(json.loads(file_text(store))["tickets"]) == ["TKT-1", "TKT-3", "TKT-4"]


ESCALATION_ENTRY = {"protocolo": "ESC-20240108-ABC123", "motivo": "m", "categoria": "c", "nome_usuario": "n",
                    "contato": "x", "tipo_contato": "t", "resumo_conversa": "", "prioridade": "normal",
                    "status": "pendente", "data_criacao": "2024-01-08T09:30:00", "data_atualizacao": "2024-01-08T09:30:00",
                    "atendente": None, "observacoes": None}


# Files the ticket store cannot read as its own, an escalation store's among them: never written over unkept.
@pytest.mark.parametrize("raw", [
    b"{not json", b"\xff\xfe", b"[1, 2]", b'{"tenants": []}', b'{"other": 1}',
    json.dumps({"ESC-20240108-ABC123": ESCALATION_ENTRY}, indent=2).encode(),
    json.dumps({"version": 2, "tenants": {"_default": {"ESC-20240108-ABC123": ESCALATION_ENTRY}}}).encode(),
])
def test_unreadable_file_is_kept_aside_before_first_write(store, caplog, raw):
    store.write_bytes(raw)
    with caplog.at_level(logging.ERROR, logger=ERRORS):
        st._salvar_ticket(ticket())
    messages = [r.getMessage() for r in caplog.records]
    assert messages[0] == "Erro ao carregar tickets do arquivo" and "kept aside" in messages[1] and len(messages) == 2
    aside = [p for p in store.parent.iterdir() if ".corrupt-" in p.name]
    assert aside[0].read_bytes() == raw
    assert list(json.loads(file_text(store))["tickets"]) == ["TKT-20250305-ABCDEF"]


def test_record_json_cannot_hold_is_left_out_not_the_others(store, caplog):
    st._tickets_storage["A"] = ticket("A")
    st._tickets_storage["B"] = ticket("B", resposta=object())
    with caplog.at_level(logging.ERROR, logger=ERRORS):
        st._salvar_ticket(ticket("C"))
    assert list(json.loads(file_text(store))["tickets"]) == ["A", "C"]
    assert len(caplog.records) == 1 and "'B'" in caplog.records[0].getMessage()


def test_write_failure_is_logged_and_memory_kept(store, caplog, monkeypatch, tmp_path):
    blocker = tmp_path / "file"
    blocker.write_text("x")
    monkeypatch.setattr(st, "_storage_path", blocker / "tickets.json")
    with caplog.at_level(logging.ERROR, logger=ERRORS):
        st._salvar_ticket(ticket())
    assert [r.getMessage() for r in caplog.records] == ["Erro ao salvar tickets no arquivo"]
    assert st._buscar_ticket("TKT-20250305-ABCDEF") is not None


def test_from_dict_refuses_other_mappings():
    with pytest.raises(TypeError, match="ticket_data"):
        st._ticket_from_dict(OrderedDict(entry("X")))
    d = entry("X")
    assert st._ticket_from_dict(d) == Ticket(**{**d, "data_criacao": datetime.fromisoformat(d["data_criacao"]),
                                                "data_atualizacao": datetime.fromisoformat(d["data_atualizacao"])})
    assert isinstance(d["data_criacao"], str)


ROUND_TRIP = textwrap.dedent("""
    import json, sys
    from corvexa.agents.feedback import storage as st
    st.configure_feedback_storage(storage_path=sys.argv[1])
    if sys.argv[2] == "write":
        t = st.Ticket("tkt-rt", "reclamacao", "Acentuação e emoji 🎉\\nsegunda linha", "r@x.com", nome_usuario="José",
                      resposta=None, atendente="Maria")
        t.adicionar_historico("Criado", "via teste")
        st._salvar_ticket(t, tenant_id="acme")
        print(json.dumps(st._ticket_to_dict(t), ensure_ascii=False))
    else:
        st._salvar_ticket(st.Ticket("NEW", "outro", "x", "n@x.com"))
        t = st._buscar_ticket("TKT-RT", tenant_id="acme")
        print(json.dumps(st._ticket_to_dict(t), ensure_ascii=False))
""")


def test_round_trip_in_fresh_processes(tmp_path):
    path = tmp_path / "t.json"
    run = lambda mode: subprocess.run([sys.executable, "-c", ROUND_TRIP, str(path), mode], capture_output=True,
                                      text=True, check=True, encoding="utf-8").stdout
    written = json.loads(run("write"))
    read = json.loads(run("read"))
    assert read == written
    tenants = json.loads(path.read_text(encoding="utf-8"))["tenants"]
    assert list(tenants) == ["_default", "acme"] and list(tenants["_default"]) == ["NEW"]


# ----- settings -------------------------------------------------------------------------------

def test_configure_sets_everything_and_resets_what_is_left_out(store, monkeypatch, tmp_path):
    monkeypatch.chdir(tmp_path)
    monkeypatch.delenv("FEEDBACK_STORAGE_PATH", raising=False)
    types = ["duvida"]
    st.configure_feedback_storage("ABC", "#000", "Marca", "Em 1h.", types, "rel/t.json")
    assert st._protocol_prefix == "ABC" and st._allowed_ticket_types is types
    assert st._storage_path == Path("rel/t.json") and not st._storage_path.is_absolute()
    assert fb_email._email_config is st._email_config
    assert fb_email._email_config == {"enabled": True, "brand_color": "#000", "brand_name": "Marca",
                                      "sla_message": "Em 1h."}
    st.configure_feedback_storage(storage_path="")
    assert st._protocol_prefix == "TKT" and st._allowed_ticket_types is None
    assert st._storage_path == tmp_path / "feedback_tickets.json"
    assert st._email_config["sla_message"] == "Retornaremos em até 24h úteis."
    monkeypatch.setenv("FEEDBACK_STORAGE_PATH", str(tmp_path / "env.json"))
    st.configure_feedback_storage()
    assert st._storage_path == tmp_path / "env.json"
    monkeypatch.setenv("FEEDBACK_STORAGE_PATH", "")
    st.configure_feedback_storage(storage_path=Path("rel/t.json"))
    assert st._storage_path == Path("rel/t.json")


@pytest.mark.parametrize("kw", [{"protocol_prefix": None}, {"allowed_ticket_types": ("a",)},
                                {"email_brand_name": TicketType.OUTRO}])
def test_configure_refuses_types_before_any_change(store, kw):
    before = (st._protocol_prefix, dict(st._email_config), st._storage_path)
    with pytest.raises(TypeError, match=next(iter(kw))):
        st.configure_feedback_storage(**kw)
    assert (st._protocol_prefix, dict(st._email_config), st._storage_path) == before


def test_path_resolved_once_without_configuration(monkeypatch, tmp_path, store):
    monkeypatch.setattr(st, "_storage_path", None)
    monkeypatch.delenv("FEEDBACK_STORAGE_PATH", raising=False)
    monkeypatch.chdir(tmp_path)
    first = st._get_storage_path()
    assert first == tmp_path / "feedback_tickets.json"
    monkeypatch.chdir(tmp_path.parent)
    monkeypatch.setenv("FEEDBACK_STORAGE_PATH", "elsewhere.json")
    assert st._get_storage_path() is first


def test_changing_the_file_keeps_each_files_tickets(store, tmp_path):
    """Tickets of the first file stay with it: the second file is neither given them nor written over unread."""
    first, second = tmp_path / "one.json", tmp_path / "two.json"
    write_json(second, {"tickets": {"OLD": entry("OLD")}})
    st.configure_feedback_storage(storage_path=first)
    st._salvar_ticket(ticket("ONE"))
    st.configure_feedback_storage(storage_path=second)
    st._salvar_ticket(ticket("TWO"))
    assert list(json.loads(file_text(second))["tickets"]) == ["OLD", "TWO"]
    assert list(json.loads(file_text(first))["tickets"]) == ["ONE"]
    st.configure_feedback_storage(storage_path=first)
    assert st._buscar_ticket("ONE") is not None and st._buscar_ticket("TWO") is None


def test_returning_to_an_earlier_file_after_a_lookup(store, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    st.configure_feedback_storage(storage_path="a.json")
    assert st._buscar_ticket("X", tenant_id="acme") is None
    st.configure_feedback_storage(storage_path="b.json")
    st.configure_feedback_storage(storage_path="a.json")
    assert st._storage_path == Path("a.json")


def test_saves_hold_no_references_afterwards(store):
    t = ticket("LEAK", descricao="texto único do vazamento ✨", resposta="resposta única")
    held = [t.descricao, t.resposta, t.protocolo, t.historico]
    before = [sys.getrefcount(o) for o in held]
    st._salvar_ticket(t)
    for _ in range(20):
        st._save_tickets_to_file()
        writer = st._store_put(t, None, None)
        writer()
        del writer
    assert [sys.getrefcount(o) for o in held] == before
