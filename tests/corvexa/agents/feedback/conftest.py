"""Fixtures of the feedback tests: a clean ticket store on a temporary file, and SMTP servers on loopback."""

from __future__ import annotations

from pathlib import Path

import pytest

from corvexa.agents.feedback import email as fb_email
from corvexa.agents.feedback import storage as st
from tests.support.smtp_server import SmtpServer


@pytest.fixture
def store(tmp_path, monkeypatch):
    """The process-wide store, empty, on tmp_path/tickets.json; settings back to their defaults."""
    monkeypatch.setattr(st, "_tickets_storage", {})
    st._tenants_tickets.clear()
    st._path_stores.clear()
    st._pending_tool_files.clear()
    st._pending_tool_files.clear()
    monkeypatch.setattr(st, "_protocol_prefix", "TKT")
    monkeypatch.setattr(st, "_allowed_ticket_types", None)
    monkeypatch.setattr(st, "_storage_path", tmp_path / "tickets.json")
    saved = dict(st._email_config)
    yield tmp_path / "tickets.json"
    st._email_config.clear()
    st._email_config.update(saved)
    st._tenants_tickets.clear()
    st._path_stores.clear()
    st._pending_tool_files.clear()


@pytest.fixture(scope="session")
def ca():
    import trustme

    return trustme.CA()


@pytest.fixture
def smtp_settings(monkeypatch):
    """Point the e-mail module at a server (host, port, user, password), configured and quick to give up."""

    def point(port, user="bot", password="s3cr3t-pw"):
        monkeypatch.setattr(fb_email, "SMTP_HOST", "127.0.0.1")
        monkeypatch.setattr(fb_email, "SMTP_PORT", port)
        monkeypatch.setattr(fb_email, "SMTP_USER", user)
        monkeypatch.setattr(fb_email, "SMTP_PASSWORD", password)
        monkeypatch.setattr(fb_email, "SMTP_FROM", "tickets@example.com")
        monkeypatch.setattr(fb_email, "SMTP_CONFIGURED", True)
        monkeypatch.setattr(fb_email, "SMTP_TIMEOUT", 2.0)

    return point


@pytest.fixture
def smtp_server(ca, tmp_path, monkeypatch, smtp_settings):
    """A running aiosmtpd server whose CA the client trusts (SSL_CERT_FILE); the module points at it."""
    ca_file = tmp_path / "ca.pem"
    ca.cert_pem.write_to_path(str(ca_file))
    monkeypatch.setenv("SSL_CERT_FILE", str(ca_file))
    server = SmtpServer(ca)
    server.start()
    smtp_settings(server.port)
    try:
        yield server
    finally:
        server.stop()
