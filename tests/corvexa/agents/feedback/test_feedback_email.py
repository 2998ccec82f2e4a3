"""Ticket e-mails: address check, the two HTML documents, and sending over STARTTLS to real servers."""

from __future__ import annotations

import email as std_email
import email.policy
import logging
import subprocess
import sys
import textwrap
from collections import OrderedDict
from datetime import datetime

import pytest

from corvexa.agents.feedback import email as fb_email
from corvexa.agents.feedback import storage as st
from corvexa.agents.feedback.storage import Ticket

from tests.support.smtp_server import RawSmtp, SmtpServer

LOGGER = "corvexa.agents.feedback.email"


def own(caplog):
    return [r for r in caplog.records if r.name == LOGGER]


def lines(caplog):
    return [r.getMessage() for r in own(caplog)]


def ticket(**kw):
    base = dict(protocolo="TKT-20250305-ABC123", tipo="reclamacao", descricao="Linha 1\nLinha <b>2</b> & \"3\"",
                email_usuario="ana@example.com", nome_usuario="Ana <Souza>", telefone_usuario="11 9999-0000",
                prioridade="alta", data_criacao=datetime(2025, 3, 5, 14, 7, 33))
    base.update(kw)
    return Ticket(**base)


# ----- address check -------------------------------------------------------------------------

@pytest.mark.parametrize("address, valid", [
    ("nome.sobre+tag%x@mail.empresa.com.br", True),
    ("ana@localhost", False),
    ("ana@example.c", False),
    ("ana souza@example.com", False),
    ("joão@example.com", False),
    ("ana@example.com\n", True),
    ("ana@example.com\n\n", False),
])
def test_address_check(address, valid):
    assert fb_email._validar_email(address) is valid


def test_address_check_refuses_none():
    with pytest.raises(TypeError, match="email"):
        fb_email._validar_email(None)


# ----- the confirmation e-mail ----------------------------------------------------------------

CONFIRMATION = (
    '<!DOCTYPE html>\n<html>\n<head>\n<meta charset="UTF-8">\n'
    '<meta name="viewport" content="width=device-width, initial-scale=1.0">\n</head>\n'
    "<body style=\"font-family: 'Segoe UI', Arial, sans-serif; max-width: 600px; margin: 0 auto; "
    'background-color: #f5f5f5; padding: 20px;">\n'
    '<div style="background-color: #123456; color: white; padding: 30px; text-align: center; '
    'border-radius: 10px 10px 0 0;">\n'
    '<h1 style="margin: 0; font-size: 24px;">Loja &amp; Cia</h1>\n'
    '<p style="margin: 10px 0 0 0; opacity: 0.9;">Ticket Registrado com Sucesso</p>\n</div>\n'
    '<div style="background-color: white; padding: 30px; border-radius: 0 0 10px 10px; '
    'box-shadow: 0 2px 10px rgba(0,0,0,0.1);">\n'
    '<p style="font-size: 16px; color: #333;">Olá <strong>Ana &lt;Souza&gt;</strong>,</p>\n'
    '<p style="color: #666;">Recebemos sua solicitação e ela foi registrada com sucesso!</p>\n'
    '<div style="background-color: #f8f9fa; padding: 20px; border-radius: 8px; margin: 25px 0; '
    'border-left: 4px solid #123456;">\n'
    '<table style="width: 100%; border-collapse: collapse;">\n'
    '<tr><td style="padding: 8px 0; color: #666;">📋 Protocolo:</td>'
    '<td style="padding: 8px 0; font-weight: bold; color: #123456;">TKT-20250305-ABC123</td></tr>\n'
    '<tr><td style="padding: 8px 0; color: #666;">📌 Tipo:</td><td style="padding: 8px 0;">Reclamação</td></tr>\n'
    '<tr><td style="padding: 8px 0; color: #666;">⚡ Prioridade:</td><td style="padding: 8px 0;">🟠 Alta</td></tr>\n'
    '<tr><td style="padding: 8px 0; color: #666;">📅 Data:</td><td style="padding: 8px 0;">05/03/2025 às 14:07</td>'
    '</tr>\n</table>\n</div>\n'
    '<div style="background-color: #fff; padding: 15px; border: 1px solid #e0e0e0; border-radius: 8px; '
    'margin: 20px 0;">\n'
    '<p style="color: #666; margin: 0 0 10px 0; font-weight: bold;">📝 Descrição:</p>\n'
    '<p style="color: #333; margin: 0; line-height: 1.6;">Linha 1\nLinha &lt;b&gt;2&lt;/b&gt; &amp; &quot;3&quot;</p>\n'
    '</div>\n<p style="color: #666; font-size: 14px;">Em até 2h &lt;úteis&gt;.</p>\n'
    '<p style="color: #888; font-size: 13px; margin-top: 25px;">💡 Guarde o protocolo '
    '<strong>TKT-20250305-ABC123</strong> para acompanhamento.</p>\n'
    '<hr style="border: none; border-top: 1px solid #eee; margin: 25px 0;">\n'
    '<p style="color: #999; font-size: 12px; text-align: center; margin: 0;">Este email foi enviado automaticamente. '
    'Por favor, não responda.</p>\n</div>\n</body>\n</html>'
)


def test_confirmation_document():
    config = {"brand_color": "#123456", "brand_name": "Loja & Cia", "sla_message": "Em até 2h <úteis>."}
    assert fb_email._gerar_email_confirmacao(ticket(tipo="RECLAMACAO"), config) == CONFIRMATION


@pytest.mark.parametrize("fields, shown", [
    ({"tipo": "suporte_tecnico"}, "Suporte_Tecnico"),
    ({"prioridade": "critica"}, '<td style="padding: 8px 0;">Critica</td>'),
    ({"prioridade": "URGENTE"}, "🔴 Urgente"),
    ({"nome_usuario": ""}, "<strong>Cliente</strong>"),
])
def test_confirmation_labels(fields, shown):
    assert shown in fb_email._gerar_email_confirmacao(ticket(**fields), {})


def test_confirmation_settings_sources(monkeypatch):
    monkeypatch.setitem(st._email_config, "brand_color", "#abcdef")
    monkeypatch.setitem(st._email_config, "brand_name", "Config")
    shared = fb_email._gerar_email_confirmacao(ticket())
    assert "background-color: #abcdef" in shared and ">Config</h1>" in shared
    assert st._email_config["sla_message"] in shared
    empty = fb_email._gerar_email_confirmacao(ticket(), {})
    assert "#4A90D9" in empty and ">Atendimento</h1>" in empty and "Retornaremos em breve." in empty
    only_color = fb_email._gerar_email_confirmacao(ticket(), {"brand_color": "red", "sla_message": ""})
    assert "background-color: red;" in only_color and '<p style="color: #666; font-size: 14px;"></p>' in only_color


@pytest.mark.parametrize("color, used", [
    ("#abc", "#abc"), ("#A1B2C3D4", "#A1B2C3D4"), ("rgb(10, 20, 30)", "rgb(10, 20, 30)"), ("teal", "teal"),
    ('red;" onload="x', "#4A90D9"), ("url(javascript:x)", "#4A90D9"), ("#12", "#4A90D9"),
])
def test_brand_colour_only_a_plain_colour(color, used):
    for make in (fb_email._gerar_email_confirmacao, fb_email._gerar_email_equipe):
        html = make(ticket(), {"brand_color": color})
        assert f"background-color: {used};" in html
        assert "onload" not in html and "javascript" not in html


@pytest.mark.parametrize("make", [fb_email._gerar_email_confirmacao, fb_email._gerar_email_equipe])
def test_settings_must_be_a_plain_dict(make):
    with pytest.raises(TypeError, match="email_config"):
        make(ticket(), OrderedDict())


# ----- the support-team e-mail ----------------------------------------------------------------

TEAM = (
    '<!DOCTYPE html>\n<html>\n<head>\n<meta charset="UTF-8">\n</head>\n'
    '<body style="font-family: Arial, sans-serif; max-width: 600px; margin: 0 auto;">\n'
    '<div style="background-color: #4A90D9; color: white; padding: 20px; text-align: center;">\n'
    '<h2 style="margin: 0;">🎫 Novo Ticket - Atendimento</h2>\n</div>\n'
    '<div style="padding: 20px; background-color: #f9f9f9;">\n'
    '<div style="background-color: white; padding: 20px; border-radius: 8px; margin-bottom: 15px;">\n'
    '<h3 style="margin: 0 0 15px 0; color: #333;">⚠️ Problema <span style="background-color: #dc3545; '
    'color: white; padding: 3px 10px; border-radius: 4px; font-size: 12px; margin-left: 10px;">URGENTE</span></h3>\n'
    '<table style="width: 100%;">\n'
    '<tr><td style="padding: 5px 0; color: #666; width: 120px;">Protocolo:</td>'
    '<td style="padding: 5px 0; font-weight: bold;">TKT-20250305-ABC123</td></tr>\n'
    '<tr><td style="padding: 5px 0; color: #666;">Nome:</td><td style="padding: 5px 0;">Não informado</td></tr>\n'
    '<tr><td style="padding: 5px 0; color: #666;">Email:</td><td style="padding: 5px 0;">'
    '<a href="mailto:x&quot;&gt;&lt;script&gt;@e.com">x&quot;&gt;&lt;script&gt;@e.com</a></td></tr>\n'
    '<tr><td style="padding: 5px 0; color: #666;">Telefone:</td><td style="padding: 5px 0;">Não informado</td></tr>\n'
    '<tr><td style="padding: 5px 0; color: #666;">Data:</td><td style="padding: 5px 0;">05/03/2025 às 14:07</td>'
    '</tr>\n</table>\n</div>\n'
    '<div style="background-color: white; padding: 20px; border-radius: 8px;">\n'
    '<h4 style="margin: 0 0 10px 0; color: #666;">📝 Descrição:</h4>\n'
    '<p style="margin: 0; color: #333; line-height: 1.6; white-space: pre-wrap;">Linha 1\nLinha &lt;b&gt;2&lt;/b&gt; '
    '&amp; &quot;3&quot;</p>\n</div>\n</div>\n</body>\n</html>'
)


def test_team_document():
    t = ticket(tipo="problema", prioridade="urgente", nome_usuario="", telefone_usuario=None,
               email_usuario='x"><script>@e.com')
    assert fb_email._gerar_email_equipe(t, {}) == TEAM


@pytest.mark.parametrize("fields, shown", [
    ({"prioridade": "baixa"}, "background-color: #28a745; color: white; padding: 3px 10px; border-radius: 4px; "
                              "font-size: 12px; margin-left: 10px;\">BAIXA"),
    ({"prioridade": "ALTA"}, "#fd7e14"),
    ({"prioridade": "critica"}, "#6c757d; color: white; padding: 3px 10px; border-radius: 4px; font-size: 12px; "
                                "margin-left: 10px;\">CRITICA"),
    ({"tipo": "suporte_tecnico"}, '<h3 style="margin: 0 0 15px 0; color: #333;">Suporte_Tecnico <span'),
    ({"email_usuario": ""}, '<a href="mailto:"></a>'),
])
def test_team_labels(fields, shown):
    assert shown in fb_email._gerar_email_equipe(ticket(**fields), {})


def test_team_shared_settings(monkeypatch):
    monkeypatch.setitem(st._email_config, "brand_name", "Outra <Marca>")
    assert "🎫 Novo Ticket - Outra &lt;Marca&gt;</h2>" in fb_email._gerar_email_equipe(ticket())


# ----- sending ---------------------------------------------------------------------------------

def parsed(envelope):
    return std_email.message_from_bytes(envelope.content, policy=email.policy.default)


def test_send_over_verified_starttls(smtp_server, caplog):
    with caplog.at_level(logging.INFO, logger=LOGGER):
        ok = fb_email._enviar_email("ana@example.com", "Confirmação do ticket ✅", "<p>Olá 😀</p>", "Olá")
    assert ok is True
    assert smtp_server.logins == [("PLAIN", True)] or smtp_server.logins == [("LOGIN", True)]
    (env,) = smtp_server.messages
    assert env.mail_from == "tickets@example.com" and env.rcpt_tos == ["ana@example.com"]
    msg = parsed(env)
    assert msg["Subject"] == "Confirmação do ticket ✅" and msg.get_content_type() == "multipart/alternative"
    plain, html = msg.get_payload()
    assert plain.get_content_type() == "text/plain" and plain.get_content().strip() == "Olá"
    assert html.get_content_type() == "text/html" and html.get_content().strip() == "<p>Olá 😀</p>"
    assert html["Content-Transfer-Encoding"] == "base64"
    assert lines(caplog) == ["Email enviado para destinatário"]
    assert "s3cr3t-pw" not in caplog.text


@pytest.mark.parametrize("text", [None, ""])
def test_html_only(smtp_server, text):
    assert fb_email._enviar_email("ana@example.com", "x", "<p>x</p>", text)
    parts = parsed(smtp_server.messages[0]).get_payload()
    assert [p.get_content_type() for p in parts] == ["text/html"]


def test_untrusted_certificate_fails(smtp_server, monkeypatch, tmp_path, caplog):
    import trustme

    other = tmp_path / "other-ca.pem"
    trustme.CA().cert_pem.write_to_path(str(other))
    monkeypatch.setenv("SSL_CERT_FILE", str(other))
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        assert fb_email._enviar_email("ana@example.com", "x", "<p>x</p>") is False
    assert smtp_server.messages == [] and smtp_server.logins == []
    assert lines(caplog) == ["Erro ao enviar email"] and own(caplog)[0].exc_info


@pytest.mark.parametrize("replies, ehlo, reached", [
    ({}, "", "EHLO"),  # no STARTTLS offered
    ({"STARTTLS": "454 TLS not available"}, "250-STARTTLS\r\n", "STARTTLS"),
])
def test_no_tls_means_no_login_and_no_message(smtp_settings, caplog, replies, ehlo, reached):
    server = RawSmtp(replies, ehlo_extra=ehlo)
    try:
        smtp_settings(server.port)
        with caplog.at_level(logging.ERROR, logger=LOGGER):
            assert fb_email._enviar_email("ana@example.com", "x", "<p>x</p>") is False
    finally:
        server.close()
    verbs = [line.split(" ")[0].upper() for line in server.received]
    assert reached in verbs and "AUTH" not in verbs and "MAIL" not in verbs and "DATA" not in verbs
    assert lines(caplog) == ["Erro ao enviar email"]
    assert "s3cr3t-pw" not in caplog.text


def test_refused_login(smtp_server, smtp_settings, caplog):
    smtp_settings(smtp_server.port, password="wrong-pw")
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        assert fb_email._enviar_email("ana@example.com", "x", "<p>x</p>") is False
    assert smtp_server.messages == [] and "wrong-pw" not in caplog.text


def test_refused_recipient(smtp_settings, ca, tmp_path, monkeypatch, caplog):
    """A server that refuses the recipient (550) after a good TLS login."""
    server = SmtpServer(ca)

    class Refuse:
        async def handle_RCPT(self, srv, session, envelope, address, options):
            return "550 no such user"

    server.controller.handler = Refuse()
    ca_file = tmp_path / "ca.pem"
    ca.cert_pem.write_to_path(str(ca_file))
    monkeypatch.setenv("SSL_CERT_FILE", str(ca_file))
    server.start()
    try:
        smtp_settings(server.port)
        with caplog.at_level(logging.ERROR, logger=LOGGER):
            assert fb_email._enviar_email("ana@example.com", "x", "<p>x</p>") is False
    finally:
        server.stop()
    assert lines(caplog) == ["Erro ao enviar email"]


def test_hanging_server_times_out(smtp_settings, monkeypatch, caplog):
    server = RawSmtp({}, hang_after_greeting=True)
    try:
        smtp_settings(server.port)
        monkeypatch.setattr(fb_email, "SMTP_TIMEOUT", 0.3)
        with caplog.at_level(logging.ERROR, logger=LOGGER):
            assert fb_email._enviar_email("ana@example.com", "x", "<p>x</p>") is False
    finally:
        server.close()
    assert lines(caplog) == ["Erro ao enviar email"]


@pytest.mark.parametrize("to, subject", [("ana@example.com\r\nBcc: x@evil.com", "x"), ("ana@example.com", "a\nBcc: x"),
                                         ("ana@example.com\n", "x")])
def test_line_breaks_in_headers_are_refused(smtp_server, caplog, to, subject):
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        assert fb_email._enviar_email(to, subject, "<p>x</p>") is False
    assert smtp_server.messages == [] and len(own(caplog)) == 1


def test_not_configured(monkeypatch, caplog):
    monkeypatch.setattr(fb_email, "SMTP_CONFIGURED", False)
    monkeypatch.setattr(fb_email, "SMTP_PORT", 1)  # nothing listens there: no connection is tried
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        assert fb_email._enviar_email("ana@example.com", "x", "<p>x</p>") is False
    assert lines(caplog) == ["SMTP not configured — email not sent"]


@pytest.mark.parametrize("args", [(None, "s", "h"), ("a@b.com", None, "h"), ("a@b.com", "s", "h", 1)])
def test_send_argument_types(args):
    with pytest.raises(TypeError):
        fb_email._enviar_email(*args)


IMPORT = textwrap.dedent("""
    import logging
    logging.basicConfig(level=logging.WARNING, format="%(message)s")
    from corvexa.agents.feedback import email as e
    print(repr(e.SMTP_PORT), e.SMTP_CONFIGURED)
""")


@pytest.mark.parametrize("env, port, configured, warning", [
    ({}, "587", "False", "SMTP not configured"),
    ({"SMTP_USER": "u", "SMTP_PASSWORD": "", "SMTP_PORT": "2525"}, "2525", "False", "SMTP not configured"),
    ({"SMTP_USER": "u", "SMTP_PASSWORD": "p", "SMTP_PORT": " 465 "}, "465", "True", "FEEDBACK_EMAIL_DESTINO not set"),
    ({"SMTP_USER": "u", "SMTP_PASSWORD": "p", "FEEDBACK_EMAIL_DESTINO": "t@x.com"}, "587", "True", None),
])
def test_import_time_settings(env, port, configured, warning):
    import os

    base = {k: v for k, v in os.environ.items() if not k.startswith(("SMTP_", "FEEDBACK_"))}
    r = subprocess.run([sys.executable, "-c", IMPORT], env={**base, **env}, capture_output=True, text=True, check=True)
    assert r.stdout.split() == [port, configured]
    lines = [l for l in r.stderr.splitlines() if l]
    assert (lines == []) if warning is None else (len(lines) == 1 and lines[0].startswith(warning))


@pytest.mark.parametrize("value", ["abc", "", "0x1F", "5.0"])
def test_bad_port_fails_the_import_with_value_error(value):
    import os

    env = {**os.environ, "SMTP_PORT": value}
    probe = textwrap.dedent("""
        try:
            from corvexa.agents.feedback import email
        except Exception as e:
            print(type(e).__name__, e.__cause__ is None)
    """)
    r = subprocess.run([sys.executable, "-c", probe], env=env, capture_output=True, text=True, check=True)
    assert r.stdout.split() == ["ValueError", "True"]  # as a Python module body would raise it
