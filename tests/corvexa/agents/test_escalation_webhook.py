"""The support-team webhook, against a real HTTP receiver on 127.0.0.1."""

import asyncio
import json
import logging
import socket
import time

import pytest

from tests.support.escalation import WebhookReceiver, esc  # noqa: F401

LOGGER = "corvexa.agents.escalation"


def make_record(esc, **changes):
    fields = dict(
        protocolo="ESC-20240108-ABC123", motivo="Não consigo pagar 😀", categoria="solicitacao",
        nome_usuario="João", contato="+55 11 99999-0000", tipo_contato="telefone",
        resumo_conversa="x" * 500, prioridade="alta", status="pendente",
    )
    fields.update(changes)
    return esc.Escalation(**fields)


def messages(caplog, level):
    return [r for r in caplog.records if r.name == LOGGER and r.levelno == level]


def test_without_url_the_notice_is_only_a_log_line(esc, monkeypatch, caplog):
    def boom():
        raise AssertionError("the production switch is not consulted without a URL")

    monkeypatch.setattr(esc, "_is_production_mode", boom)
    with caplog.at_level(logging.INFO, logger=LOGGER):
        assert esc._notificar_equipe(make_record(esc)) is False  # nobody was told
    assert [r.getMessage() for r in caplog.records] == ["Nova escalação: ESC-20240108-ABC123"]


@pytest.mark.parametrize("switch", ["1", "true", " YES ", "on"])
def test_production_without_secret_sends_nothing(esc, monkeypatch, caplog, switch):
    monkeypatch.setenv("CORVEXA_PRODUCTION", switch)
    with WebhookReceiver() as receiver:
        monkeypatch.setenv("ESCALATION_WEBHOOK_URL", receiver.url)
        with caplog.at_level(logging.INFO, logger=LOGGER):
            assert esc._notificar_equipe(make_record(esc)) is False
    assert receiver.requests == []
    (line,) = caplog.records
    assert line.levelno == logging.ERROR
    assert line.getMessage().startswith("ESCALATION_WEBHOOK_SECRET nao configurado em modo producao")
    assert line.getMessage().endswith("A escalacao ESC-20240108-ABC123 foi registrada normalmente.")


def test_unsigned_outside_production(esc, monkeypatch, caplog):
    monkeypatch.setenv("CORVEXA_PRODUCTION", "no")
    with WebhookReceiver() as receiver:
        monkeypatch.setenv("ESCALATION_WEBHOOK_URL", receiver.url)
        with caplog.at_level(logging.INFO, logger=LOGGER):
            assert esc._notificar_equipe(make_record(esc)) is True
    (request,) = receiver.requests
    assert request["headers"]["Content-Type"] == "application/json"
    assert "X-Webhook-Signature" not in request["headers"]
    assert [r.getMessage() for r in messages(caplog, logging.WARNING)] == [
        "ESCALATION_WEBHOOK_SECRET nao configurado. Webhook enviado sem assinatura HMAC."
    ]


def test_signed_body(esc, monkeypatch, caplog):
    secret = "s3cr3t-ção"
    monkeypatch.setenv("ESCALATION_WEBHOOK_SECRET", secret)
    e = make_record(esc)
    with WebhookReceiver(secret=secret) as receiver:
        monkeypatch.setenv("ESCALATION_WEBHOOK_URL", receiver.url)
        with caplog.at_level(logging.DEBUG, logger=LOGGER):
            assert esc._notificar_equipe(e) is True
    (request,) = receiver.requests
    assert request["verified"] is True
    body = request["body"]
    assert body == json.dumps(
        {"contato": e.contato, "motivo": e.motivo, "prioridade": "alta", "protocolo": e.protocolo,
         "resumo": e.resumo_conversa, "usuario": e.nome_usuario},
        sort_keys=True, separators=(",", ":"),
    ).encode()
    assert body.isascii() and b"\\ud83d\\ude00" in body and b"Jo\\u00e3o" in body
    assert list(json.loads(body)) == ["contato", "motivo", "prioridade", "protocolo", "resumo", "usuario"]
    assert secret not in caplog.text and caplog.records == []


@pytest.mark.parametrize(
    ("statuses", "result", "warnings", "errors"),
    [([500, 200], True, 1, 0), ([500, 500], False, 1, 1), ([200], True, 0, 0), ([302, 404], False, 1, 1)],
)
def test_two_attempts(esc, monkeypatch, caplog, statuses, result, warnings, errors):
    monkeypatch.setenv("ESCALATION_WEBHOOK_SECRET", "k")
    with WebhookReceiver(statuses, secret="k") as receiver:
        monkeypatch.setenv("ESCALATION_WEBHOOK_URL", receiver.url)
        with caplog.at_level(logging.INFO, logger=LOGGER):
            assert esc._notificar_equipe(make_record(esc)) is result
    assert len(receiver.requests) == len(statuses)
    assert all(r["verified"] for r in receiver.requests)
    assert receiver.requests[0]["body"] == receiver.requests[-1]["body"]
    w = messages(caplog, logging.WARNING)
    e = messages(caplog, logging.ERROR)
    assert (len(w), len(e)) == (warnings, errors)
    if warnings:
        assert w[0].getMessage().startswith("Tentativa 1 de webhook falhou: ")
        assert w[0].getMessage().endswith(". Retentando...")
    if errors:
        assert e[0].getMessage() == "Erro ao notificar webhook apos 2 tentativas" and e[0].exc_info


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_unreachable_receiver(esc, monkeypatch, caplog):
    monkeypatch.setenv("ESCALATION_WEBHOOK_SECRET", "k")
    monkeypatch.setenv("ESCALATION_WEBHOOK_URL", f"http://127.0.0.1:{free_port()}/hook")
    with caplog.at_level(logging.INFO, logger=LOGGER):
        assert esc._notificar_equipe(make_record(esc)) is False
    assert len(messages(caplog, logging.WARNING)) == 1 and len(messages(caplog, logging.ERROR)) == 1


def test_logged_errors_show_the_url_without_credentials_or_query(esc, monkeypatch, caplog):
    monkeypatch.setenv("ESCALATION_WEBHOOK_SECRET", "k")
    with WebhookReceiver([500, 500], secret="k") as receiver:
        url = receiver.url.replace("http://", "http://user:pw@") + "?token=TOPSECRET"
        monkeypatch.setenv("ESCALATION_WEBHOOK_URL", url)
        with caplog.at_level(logging.INFO, logger=LOGGER):
            assert esc._notificar_equipe(make_record(esc)) is False
    assert len(receiver.requests) == 2
    assert "TOPSECRET" not in caplog.text and "pw@" not in caplog.text
    assert receiver.url in caplog.text


@pytest.mark.parametrize("written", ["http://hooker:pw-hook-9@LOCALHOST:{port}/Hook?token=TOPSECRET&x=1",
                                     "http://hooker:pw-hook-9@127.0.0.1:{port}/hook path/?token=TOPSECRET"])
def test_failure_lines_hide_credentials_of_the_url_as_the_http_client_quotes_it(esc, monkeypatch, caplog, written):
    monkeypatch.setenv("ESCALATION_WEBHOOK_SECRET", "k")
    with WebhookReceiver([500, 500], secret="k") as receiver:
        port = receiver.url.split(":")[2].split("/")[0]
        monkeypatch.setenv("ESCALATION_WEBHOOK_URL", written.format(port=port))
        with caplog.at_level(logging.INFO, logger=LOGGER):
            assert esc._notificar_equipe(make_record(esc)) is False
    assert len(receiver.requests) == 2
    token = receiver.requests[0]["headers"]["Authorization"].split()[1]
    (warning,), (error,) = messages(caplog, logging.WARNING), messages(caplog, logging.ERROR)
    shown = caplog.text  # the messages and the logged traceback
    assert "500 Internal Server Error" in warning.getMessage() and error.exc_info
    for secret in ("TOPSECRET", "pw-hook-9", "hooker", token):
        assert secret not in shown
    assert f"localhost:{port}/Hook'" in shown or f"127.0.0.1:{port}/hook%20path/'" in shown


@pytest.mark.parametrize(("host", "allow", "sent"), [
    ("hooks.example", None, False), ("0.0.0.0", None, False), ("0.0.0.0", "no", False),  # noqa: S104
    ("0.0.0.0", "true", True), ("localhost", None, True)])  # noqa: S104
def test_personal_data_goes_over_plain_http_only_to_loopback_or_with_the_switch(esc, monkeypatch, caplog, host,
                                                                                allow, sent):
    monkeypatch.setenv("ESCALATION_WEBHOOK_SECRET", "k")
    if allow is None:
        monkeypatch.delenv("CORVEXA_ALLOW_HTTP", raising=False)
    else:
        monkeypatch.setenv("CORVEXA_ALLOW_HTTP", allow)
    with WebhookReceiver(secret="k") as receiver:
        # 0.0.0.0 is no loopback address, yet a connection to it stays on this machine.
        monkeypatch.setenv("ESCALATION_WEBHOOK_URL", receiver.url.replace("127.0.0.1", host))
        with caplog.at_level(logging.INFO, logger=LOGGER):
            assert esc._notificar_equipe(make_record(esc)) is sent
    assert len(receiver.requests) == (1 if sent else 0)
    if not sent:
        (line,) = [r.getMessage() for r in messages(caplog, logging.ERROR)]
        assert line.startswith("ESCALATION_WEBHOOK_URL must use https") and "CORVEXA_ALLOW_HTTP=1" in line
        assert line.endswith("the support team is not notified of escalation ESC-20240108-ABC123")


async def test_the_tool_never_blocks_the_event_loop(esc, monkeypatch):
    from agents import RunContextWrapper

    from corvexa.models import ContextNote

    monkeypatch.setenv("ESCALATION_WEBHOOK_SECRET", "k")
    with WebhookReceiver([500, 200], secret="k") as receiver:
        handler = receiver.server.RequestHandlerClass
        original = handler.do_POST

        def slow(self):
            # Answers only after the loop has gone on ticking while the attempt waits.
            until, deadline = ticks + 5, time.monotonic() + 30
            while ticks < until and time.monotonic() < deadline:
                time.sleep(0.005)
            original(self)

        handler.do_POST = slow
        monkeypatch.setenv("ESCALATION_WEBHOOK_URL", receiver.url)
        ticks = 0
        stop = asyncio.Event()

        async def ticker():
            nonlocal ticks
            while not stop.is_set():
                ticks += 1
                await asyncio.sleep(0.005)

        task = asyncio.create_task(ticker())
        args = json.dumps({"motivo": "Preciso de ajuda", "nome_usuario": "Ana", "contato": "ana@x.com",
                           "tipo_contato": "email", "resumo_conversa": "", "categoria": "solicitacao"})
        reply = await esc.registrar_escalacao.on_invoke_tool(RunContextWrapper(context=ContextNote()), args)
        stop.set()
        await task
    assert reply.endswith("✅ Nossa equipe foi notificada.")
    assert len(receiver.requests) == 2
    assert ticks >= 10  # the loop kept running through both held attempts
