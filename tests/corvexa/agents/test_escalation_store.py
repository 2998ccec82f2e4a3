"""Escalation records, the tenant store and its JSON file."""

import dataclasses
import datetime as dt
import json
import logging
import os
import re
import stat
import subprocess
import sys
import textwrap
from types import SimpleNamespace

import pytest
from agents import RunContextWrapper

from corvexa.models import ContextNote
from tests.support.escalation import at, clock, esc, reference_file_bytes  # noqa: F401

LOGGER = "corvexa.agents.escalation"


def record(esc, protocolo="ESC-20240108-ABC123", **changes):
    fields = dict(
        protocolo=protocolo,
        motivo="Sistema parou de funcionar",
        categoria="solicitacao",
        nome_usuario="Ana Souza",
        contato="ana@example.com",
        tipo_contato="email",
        resumo_conversa="Conversa curta",
        prioridade="urgente",
        status="pendente",
        data_criacao=dt.datetime(2024, 1, 8, 9, 30, 0, 123456),
        data_atualizacao=dt.datetime(2024, 1, 8, 9, 30, 0),
    )
    fields.update(changes)
    return esc.Escalation(**fields)


# ----- the record ------------------------------------------------------------------------------


def test_record_is_a_dataclass_with_thirteen_fields_and_clock_defaults(esc, clock):
    assert esc.Escalation.__module__ == "corvexa.agents.escalation"
    assert esc.Escalation.__doc__ == "Representa uma escalação para atendimento humano."
    names = [f.name for f in dataclasses.fields(esc.Escalation)]
    assert names == [
        "protocolo", "motivo", "categoria", "nome_usuario", "contato", "tipo_contato", "resumo_conversa",
        "prioridade", "status", "data_criacao", "data_atualizacao", "atendente", "observacoes",
    ]
    clock(None)
    before = dt.datetime.now()
    e = esc.Escalation("P", "m", "c", "n", "x", "t", "r", "normal", "pendente")
    assert e.data_criacao.tzinfo is None and before <= e.data_criacao <= e.data_atualizacao
    assert (e.atendente, e.observacoes) == (None, None)
    assert e == esc.Escalation(*dataclasses.astuple(e))
    assert e != dataclasses.replace(e, observacoes="x")
    with pytest.raises(TypeError):
        esc.Escalation("P", "m")


# ----- tenants and buckets -------------------------------------------------------------------


@pytest.mark.parametrize(
    ("wrapper", "expected"),
    [
        (None, None),
        (RunContextWrapper(context=None), None),
        (RunContextWrapper(context=SimpleNamespace()), None),
        (RunContextWrapper(context=ContextNote()), None),
        (RunContextWrapper(context=ContextNote(tenant_id="acme")), "acme"),
        (SimpleNamespace(), None),
        (RunContextWrapper(context={"tenant_id": "B"}), "B"),
        (RunContextWrapper(context={"tenant_id": None}), None),
        (RunContextWrapper(context={"other": 1}), None),
    ],
)
def test_tenant_comes_from_the_run_context(esc, wrapper, expected):
    assert esc._tenant_id_from(wrapper) == expected


def test_a_tenant_that_is_not_text_is_refused(esc):
    class Str(str):
        pass

    for bad, given in ((5, "int"), (Str("acme"), "Str")):
        with pytest.raises(TypeError, match=f"expected str, got {given}"):
            esc._tenant_id_from(RunContextWrapper(context=SimpleNamespace(tenant_id=bad)))
    with pytest.raises(TypeError):
        esc._salvar_escalacao(record(esc), tenant_id=b"acme")
    with pytest.raises(TypeError):
        esc._buscar_escalacao(None)


def test_tenants_never_see_each_others_records(esc):
    e = record(esc)
    esc._salvar_escalacao(e)
    for tenant in (None, "", "_default"):
        assert esc._buscar_escalacao(e.protocolo, tenant_id=tenant) is e
    for tenant in ("acme", "ACME", " _default"):
        assert esc._buscar_escalacao(e.protocolo, tenant_id=tenant) is None

    a = record(esc, protocolo="ESC-20240108-AAAAAA")
    esc._salvar_escalacao(a, tenant_id="acme")
    assert esc._buscar_escalacao(a.protocolo, tenant_id="acme") is a
    for tenant in (None, "", "ACME", "acme "):
        assert esc._buscar_escalacao(a.protocolo, tenant_id=tenant) is None
    # the same number in two tenants is no conflict
    b = record(esc)
    esc._salvar_escalacao(b, tenant_id="acme")
    assert esc._buscar_escalacao(e.protocolo, tenant_id="acme") is b
    assert esc._buscar_escalacao(e.protocolo) is e


def test_find_upper_cases_but_does_not_trim(esc):
    e = record(esc, protocolo="ESC-20240105-ABC123")
    esc._salvar_escalacao(e)
    assert esc._buscar_escalacao("esc-20240105-abc123") is e
    assert esc._buscar_escalacao(" ESC-20240105-ABC123") is None
    assert esc._buscar_escalacao("ESC-20240105-ABC123 ") is None


def test_snapshot_order_and_empty_buckets(esc):
    assert esc._all_escalation_buckets() == {}
    assert esc._buscar_escalacao("X", tenant_id="ghost") is None
    assert "ghost" in esc._tenants_escalations and esc._all_escalation_buckets() == {}
    esc._salvar_escalacao(record(esc, "ESC-1"), tenant_id="b")
    assert list(esc._all_escalation_buckets()) == ["b"]
    esc._salvar_escalacao(record(esc, "ESC-2"), tenant_id="a")
    esc._salvar_escalacao(record(esc, "ESC-3"))
    snapshot = esc._all_escalation_buckets()
    assert list(snapshot) == ["_default", "b", "a"]
    assert snapshot["b"] is esc._tenants_escalations["b"]


def test_pending_listing_keeps_save_order(esc):
    esc._salvar_escalacao(record(esc, "ESC-B"))
    esc._salvar_escalacao(record(esc, "ESC-C", status="concluido"))
    esc._salvar_escalacao(record(esc, "ESC-D", status="Pendente"))
    esc._salvar_escalacao(record(esc, "ESC-A"))
    assert [e.protocolo for e in esc._listar_escalacoes_pendentes()] == ["ESC-B", "ESC-A"]
    assert esc._listar_escalacoes_pendentes(tenant_id="nobody") == []


def test_rebinding_the_default_bucket_takes_effect_at_once(esc, monkeypatch):
    e = record(esc)
    esc._salvar_escalacao(e)
    monkeypatch.setattr(esc, "_escalations_storage", {})
    assert esc._buscar_escalacao(e.protocolo) is None


def test_protocol_numbers(esc, clock):
    clock(at(3, 23, 59))
    numbers = {esc._gerar_protocolo_escalacao() for _ in range(200)}
    for n in numbers:
        assert re.fullmatch(r"ESC-20240111-[0-9A-F]{6}", n), n
    assert len(numbers) > 190


# ----- the store file --------------------------------------------------------------------------


@pytest.fixture
def store_path(esc, tmp_path, monkeypatch):
    path = tmp_path / "escalations.json"
    monkeypatch.setattr(esc, "_ESCALATION_STORAGE_PATH", str(path))
    return path


def test_default_tenant_only_gives_the_flat_layout(esc, store_path):
    esc._salvar_escalacao(record(esc, "ESC-1"))
    esc._buscar_escalacao("x", tenant_id="empty")  # an empty named bucket does not count
    esc._salvar_escalacao(record(esc, "ESC-2", motivo="Acentuação ção 😀 \"aspas\" \\ \n\t\x01 /"))
    data = store_path.read_bytes()
    assert data == reference_file_bytes(esc)
    assert list(json.loads(data)) == ["ESC-1", "ESC-2"]
    assert "ção 😀".encode() in data and not data.endswith(b"\n")
    assert stat.S_IMODE(os.stat(store_path).st_mode) == 0o600
    assert sorted(p.name for p in store_path.parent.iterdir()) == ["escalations.json", "escalations.json.lock"]


def test_a_named_tenant_gives_the_multi_tenant_layout(esc, store_path):
    esc._salvar_escalacao(record(esc, "ESC-1"))
    esc._salvar_escalacao(record(esc, "ESC-2", atendente="Bia", observacoes="ligar"))
    esc._salvar_escalacao(record(esc, "ESC-3"), tenant_id="acme")
    data = store_path.read_bytes()
    assert data == reference_file_bytes(esc)
    parsed = json.loads(data)
    assert list(parsed) == ["version", "tenants"] and parsed["version"] == 2
    assert list(parsed["tenants"]) == ["_default", "acme"]
    assert list(parsed["tenants"]["_default"]) == ["ESC-1", "ESC-2"]
    entry = parsed["tenants"]["_default"]["ESC-1"]
    assert entry["data_criacao"] == "2024-01-08T09:30:00.123456"
    assert entry["data_atualizacao"] == "2024-01-08T09:30:00"
    assert entry["atendente"] is None


def test_values_a_host_put_into_a_record_are_written_as_json_writes_them(esc, store_path):
    odd = record(esc, "ESC-1", status=3, atendente=["a", {"b": 1.5, 2: None, True: []}], observacoes={})
    odd.data_criacao = dt.datetime(2024, 1, 8, 9, 30, tzinfo=dt.timezone(dt.timedelta(hours=-3)))
    esc._salvar_escalacao(odd)
    assert store_path.read_bytes() == reference_file_bytes(esc)


def test_a_record_json_cannot_hold_does_not_stop_later_saves(esc, store_path, caplog):
    esc._salvar_escalacao(record(esc, "ESC-1", motivo="lone \udc80 surrogate"))
    assert json.loads(store_path.read_text("utf-8"))["ESC-1"]["motivo"] == "lone \udc80 surrogate"
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        esc._salvar_escalacao(record(esc, "ESC-2", observacoes=object()))
    assert "cannot be written to the store file" in caplog.text
    esc._salvar_escalacao(record(esc, "ESC-3"))
    assert list(json.loads(store_path.read_text("utf-8"))) == ["ESC-1", "ESC-3"]
    assert esc._buscar_escalacao("ESC-2") is not None


def test_a_failed_write_keeps_the_record_in_memory(esc, tmp_path, monkeypatch, caplog):
    monkeypatch.setattr(esc, "_ESCALATION_STORAGE_PATH", str(tmp_path / "missing" / "store.json"))
    e = record(esc)
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        esc._salvar_escalacao(e)
    assert esc._buscar_escalacao(e.protocolo) is e
    failures = [r for r in caplog.records if r.getMessage() == "Failed to persist escalations"]
    assert len(failures) == 1 and failures[0].exc_info is not None
    assert not (tmp_path / "missing").exists()


def test_no_path_writes_nothing(esc, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(esc, "_ESCALATION_STORAGE_PATH", "")
    esc._salvar_escalacao(record(esc))
    esc._load_escalations()
    assert list(tmp_path.iterdir()) == []


def entry(protocolo="ESC-20240108-ABC123", **changes):
    base = {
        "protocolo": protocolo, "motivo": "m", "categoria": "c", "nome_usuario": "n", "contato": "x",
        "tipo_contato": "t", "resumo_conversa": "r", "prioridade": "alta", "status": "em_atendimento",
        "data_criacao": "2024-01-08T09:30:00", "data_atualizacao": "2024-01-09T10:00:00.500000",
    }
    base.update(changes)
    return base


def test_reading_both_layouts(esc, store_path, caplog):
    store_path.write_text(json.dumps({"k1": entry(), "k2": entry(extra="dropped")}), "utf-8")
    with caplog.at_level(logging.INFO, logger=LOGGER):
        esc._load_escalations()
    assert f"Loaded 2 escalations from {store_path}" in caplog.messages
    k1 = esc._buscar_escalacao("K1")
    assert k1 is None and esc._escalations_storage["k1"].status == "em_atendimento"
    assert esc._escalations_storage["k1"].data_atualizacao == dt.datetime(2024, 1, 9, 10, 0, 0, 500000)
    assert esc._escalations_storage["k1"].atendente is None

    esc._tenants_escalations["stale"] = {"X": record(esc)}
    store_path.write_text(
        json.dumps({"tenants": {"_default": {"d": entry()}, "acme": {"a": entry()}, "empty": {}}}), "utf-8"
    )
    caplog.clear()
    with caplog.at_level(logging.INFO, logger=LOGGER):
        esc._load_escalations()
    assert f"Loaded 4 escalations (v2) from {store_path}" in caplog.messages
    assert list(esc._tenants_escalations) == ["acme", "empty"]
    assert list(esc._escalations_storage) == ["k1", "k2", "d"]
    # the layout follows the store at the next write, and the extra member is gone
    esc._salvar_escalacao(record(esc, "NEW"))
    written = json.loads(store_path.read_text("utf-8"))
    assert list(written["tenants"]) == ["_default", "acme"] and "extra" not in written["tenants"]["_default"]["k2"]


@pytest.mark.parametrize(
    ("text", "expected"),
    [
        ("2024-01-08", dt.datetime(2024, 1, 8)),
        ("2024-01-08T09", dt.datetime(2024, 1, 8, 9)),
        ("2024-01-08 09:30", dt.datetime(2024, 1, 8, 9, 30)),
        ("2024-01-08x09:30:01.123", dt.datetime(2024, 1, 8, 9, 30, 1, 123000)),
        ("2024-01-08ç09:30:01.000001", dt.datetime(2024, 1, 8, 9, 30, 1, 1)),
        ("2024-01-08T09:30+01:30", dt.datetime(2024, 1, 8, 9, 30, tzinfo=dt.timezone(dt.timedelta(hours=1.5)))),
        ("2024-01-08T09:30:00-03:00:10.000001",
         dt.datetime(2024, 1, 8, 9, 30, tzinfo=dt.timezone(-dt.timedelta(hours=3, seconds=10, microseconds=1)))),
        ("2024-01-08T09:30:00Z", ValueError),
        ("24-01-08", ValueError),
        ("2024-01-08T", ValueError),
        ("2024-01-08T09:30:", ValueError),
        ("2024-01-08T09:30:00.12", ValueError),
        ("2024-01-08T09:30+0100", ValueError),
        ("2024-13-08", ValueError),
        ("2024-01-08T25:00", ValueError),
        (20240108, TypeError),
    ],
)
def test_dates_are_read_by_the_python_3_10_rules(esc, text, expected):
    if isinstance(expected, type):
        with pytest.raises(expected):
            esc._escalation_from_dict(entry(data_criacao=text))
    else:
        assert esc._escalation_from_dict(entry(data_criacao=text)).data_criacao == expected


def test_entry_errors(esc):
    with pytest.raises(TypeError):
        esc._escalation_from_dict(None)
    with pytest.raises(KeyError):
        esc._escalation_from_dict({k: v for k, v in entry().items() if k != "status"})
    e = esc._escalation_from_dict({k: v for k, v in entry().items()})
    assert esc._escalation_to_dict(e) == {**entry(), "atendente": None, "observacoes": None}


@pytest.mark.parametrize(
    "content",
    [b"", b"{not json", b"\xef\xbb\xbf{}", b"\xff\xfe", b"[1, 2]", json.dumps({"tenants": []}).encode()],
    ids=["empty", "bad-json", "bom", "not-utf8", "array", "tenants-not-object"],
)
def test_an_unreadable_file_is_kept_aside_before_the_first_write(esc, store_path, content, caplog):
    store_path.write_bytes(content)
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        esc._load_escalations()
    assert [r.getMessage() for r in caplog.records] == ["Failed to load escalations"]
    assert caplog.records[0].exc_info is not None
    assert store_path.read_bytes() == content  # never touched by reading
    caplog.clear()
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        esc._salvar_escalacao(record(esc, "ESC-NEW"))
    aside = [p for p in store_path.parent.iterdir() if p.name.startswith("escalations.json.corrupt-")]
    assert len(aside) == 1 and aside[0].read_bytes() == content
    assert any("kept aside as" in m for m in caplog.messages)
    assert list(json.loads(store_path.read_text("utf-8"))) == ["ESC-NEW"]
    # only once: the next write simply replaces the new file
    esc._salvar_escalacao(record(esc, "ESC-NEXT"))
    assert len([p for p in store_path.parent.iterdir() if ".corrupt-" in p.name]) == 1


@pytest.mark.parametrize(
    ("content", "bad"),
    [
        ({"tenants": {"acme": {**{f"ESC-{i}": entry(f"ESC-{i}") for i in range(5)},
                               "ESC-Z": entry("ESC-Z", data_criacao="2024-01-08T09:30:00Z"),
                               **{f"ESC-{i}": entry(f"ESC-{i}") for i in range(5, 9)}}}}, "'ESC-Z' (tenant 'acme')"),
        ({"version": 2, **{f"ESC-{i}": entry(f"ESC-{i}") for i in range(9)}}, "'version' (tenant '_default')"),
        ({"tenants": {"acme": [], "beta": {f"ESC-{i}": entry(f"ESC-{i}") for i in range(9)}}}, "tenant 'acme'"),
    ],
    ids=["date-with-z", "version-without-tenants", "tenant-not-object"],
)
def test_a_bad_entry_is_skipped_and_the_file_kept_aside(esc, store_path, content, bad, caplog):
    store_path.write_text(json.dumps(content), "utf-8")
    original = store_path.read_bytes()
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        esc._load_escalations()
    errors = [r for r in caplog.records if r.levelno == logging.ERROR]
    assert len(errors) == 1 and bad in errors[0].getMessage() and errors[0].exc_info is not None
    assert sum(len(b) for b in esc._all_escalation_buckets().values()) == 9
    caplog.clear()
    esc._salvar_escalacao(record(esc, "ESC-NEW"))
    aside = [p for p in store_path.parent.iterdir() if ".corrupt-" in p.name]
    assert len(aside) == 1 and aside[0].read_bytes() == original
    on_disk = json.loads(store_path.read_text("utf-8"))
    kept = on_disk["tenants"].values() if "tenants" in on_disk else [on_disk]
    assert sum(len(b) for b in kept) == 10


def run_python(code, env_path):
    env = {**os.environ, "CORVEXA_ESCALATION_STORAGE": str(env_path)}
    for name in ("ESCALATION_WEBHOOK_URL", "ESCALATION_WEBHOOK_SECRET", "CORVEXA_PRODUCTION"):
        env.pop(name, None)
    proc = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], env=env, capture_output=True, text=True, check=False
    )
    assert proc.returncode == 0, proc.stderr
    return proc


def test_a_store_outlives_the_process(tmp_path):
    path = tmp_path / "store.json"
    writer = """
        import dataclasses, datetime, json
        from agents import RunContextWrapper
        from corvexa.models import ContextNote
        import corvexa.agents.escalation as esc
        for tenant in (None, "acme", None):
            reply = esc._registrar_escalacao_impl(
                RunContextWrapper(context=ContextNote(tenant_id=tenant)), "Não consigo acessar 😀", "Ana", "ana@x.com")
            assert "Registrada" in reply
        e = esc.Escalation("ESC-X", "m", "c", "n", "x", "t", "r", "normal", "pendente",
                           datetime.datetime(2024, 1, 8, 9, 0), datetime.datetime(2024, 1, 8, 9, 0, 0, 1), "Bia", None)
        esc._salvar_escalacao(e, tenant_id="acme")
        out = {t: {k: repr(dataclasses.astuple(v)) for k, v in b.items()} for t, b in esc._all_escalation_buckets().items()}
        print(json.dumps(out))
    """
    reader = """
        import dataclasses, json
        import corvexa.agents.escalation as esc
        out = {t: {k: repr(dataclasses.astuple(v)) for k, v in b.items()} for t, b in esc._all_escalation_buckets().items()}
        print(json.dumps(out))
    """
    written = json.loads(run_python(writer, path).stdout)
    assert list(written) == ["_default", "acme"] and len(written["_default"]) == 2
    assert json.loads(run_python(reader, path).stdout) == written
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600


def test_importing_with_a_broken_store_file_still_works(tmp_path):
    path = tmp_path / "store.json"
    path.write_text("{broken", "utf-8")
    proc = run_python(
        """
        import corvexa.agents.escalation as esc
        print(len(esc._all_escalation_buckets()))
        """,
        path,
    )
    assert proc.stdout.strip() == "0"
    assert path.read_text("utf-8") == "{broken"


async def test_concurrent_registrations_all_reach_the_file(esc, store_path):
    import asyncio
    import threading

    from agents import RunContextWrapper as Wrapper

    async def register(i):
        tenant = f"t{i % 3}"
        payload = json.dumps({"motivo": f"motivo {i}", "nome_usuario": "Ana", "contato": "12345",
                              "tipo_contato": "email", "resumo_conversa": "", "categoria": "solicitacao"})
        return await esc.registrar_escalacao.on_invoke_tool(Wrapper(context=ContextNote(tenant_id=tenant)), payload)

    def save_from_thread(i):
        esc._salvar_escalacao(record(esc, f"ESC-THREAD-{i}"))

    threads = [threading.Thread(target=save_from_thread, args=(i,)) for i in range(5)]
    for t in threads:
        t.start()
    replies = await asyncio.gather(*(register(i) for i in range(30)))
    for t in threads:
        t.join()
    assert all("Registrada" in r for r in replies)
    esc._persist_escalations()  # once more from memory: the same content
    on_disk = json.loads(store_path.read_text("utf-8"))
    assert {t: len(b) for t, b in on_disk["tenants"].items()} == {"_default": 5, "t0": 10, "t1": 10, "t2": 10}
    assert store_path.read_bytes() == reference_file_bytes(esc)


async def test_writes_hold_no_reference_after_they_finish(esc, store_path):
    e = record(esc, motivo="texto único " + "x" * 50)
    esc._salvar_escalacao(e)
    before = (sys.getrefcount(e.motivo), sys.getrefcount(e.protocolo), sys.getrefcount(e))
    for _ in range(20):
        esc._persist_escalations()
        esc._salvar_escalacao(e)
        await esc.registrar_escalacao.on_invoke_tool(
            None, json.dumps({"motivo": "motivo ok", "nome_usuario": "Ana", "contato": "12345"}))
    assert (sys.getrefcount(e.motivo), sys.getrefcount(e.protocolo), sys.getrefcount(e)) == before


def test_a_record_whose_attributes_change_the_store_does_not_crash_the_writer(esc, store_path):
    class Sneaky(esc.Escalation):
        @property
        def observacoes(self):
            esc._escalations_storage.clear()
            return None

        @observacoes.setter
        def observacoes(self, value):
            pass

    esc._escalations_storage["A"] = record(esc, "A")
    esc._escalations_storage["S"] = Sneaky(**{f: getattr(record(esc, "S"), f) for f in (
        "protocolo", "motivo", "categoria", "nome_usuario", "contato", "tipo_contato", "resumo_conversa",
        "prioridade", "status")})
    esc._escalations_storage["B"] = record(esc, "B")
    esc._persist_escalations()
    assert isinstance(json.loads(store_path.read_text("utf-8")), dict)
