"""Fixtures for the escalation module: a fresh store, a controlled clock, a webhook receiver."""

from __future__ import annotations

import datetime as dt
import hashlib
import hmac
import http.server
import json
import threading
from typing import Any

import pytest

import corvexa.agents.escalation as escalation_module

WEBHOOK_ENV = (
    "ESCALATION_WEBHOOK_URL",
    "ESCALATION_WEBHOOK_SECRET",
    "ESCALATION_HOUR_START",
    "ESCALATION_HOUR_END",
    "CORVEXA_PRODUCTION",
)

# A Monday.
MONDAY = dt.date(2024, 1, 8)


def at(day_offset: int, hour: int, minute: int = 0, second: int = 0, micro: int = 0) -> dt.datetime:
    """A local time `day_offset` days after Monday 2024-01-08."""
    d = MONDAY + dt.timedelta(days=day_offset)
    return dt.datetime(d.year, d.month, d.day, hour, minute, second, micro)


@pytest.fixture
def esc(monkeypatch):
    """The escalation module with an empty in-memory store and no outside settings."""
    monkeypatch.setattr(escalation_module, "_escalations_storage", {})
    monkeypatch.setattr(escalation_module, "_tenants_escalations", {})
    monkeypatch.setattr(escalation_module, "_ESCALATION_STORAGE_PATH", None)
    monkeypatch.setattr(escalation_module, "_configured_business_hours", None)
    monkeypatch.setattr(escalation_module, "_priority_keywords_urgent", None)
    monkeypatch.setattr(escalation_module, "_priority_keywords_high", None)
    for name in WEBHOOK_ENV:
        monkeypatch.delenv(name, raising=False)
    return escalation_module


@pytest.fixture
def clock(esc, monkeypatch):
    """Sets the module's clock: clock(datetime) fixes it, clock(None) gives the real one back."""
    real = esc._now

    def set_clock(when: dt.datetime | None) -> None:
        monkeypatch.setattr(esc, "_now", real if when is None else (lambda: when))

    return set_clock


def reference_file_bytes(esc) -> bytes:
    """What json.dump(..., indent=2, ensure_ascii=False) makes of the store."""
    buckets = esc._all_escalation_buckets()
    if any(key != "_default" for key in buckets):
        obj: Any = {
            "version": 2,
            "tenants": {t: {k: esc._escalation_to_dict(v) for k, v in b.items()} for t, b in buckets.items()},
        }
    else:
        obj = {k: esc._escalation_to_dict(v) for k, v in esc._escalations_storage.items()}
    return json.dumps(obj, indent=2, ensure_ascii=False).encode("utf-8", "surrogatepass")


class WebhookReceiver:
    """An HTTP receiver on 127.0.0.1 answering scripted statuses (200 once the script runs out).

    Every request is kept with its raw body, its headers and whether its HMAC-SHA256 signature
    (checked with compare_digest over the raw body) matched `secret`.
    """

    def __init__(self, statuses: list[int] | None = None, secret: str | None = None):
        self.statuses = list(statuses or [])
        self.secret = secret
        self.requests: list[dict[str, Any]] = []
        receiver = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):  # noqa: N802
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                signature = self.headers.get("X-Webhook-Signature")
                verified = None
                if receiver.secret is not None and signature is not None:
                    expected = "sha256=" + hmac.new(receiver.secret.encode(), body, hashlib.sha256).hexdigest()
                    verified = hmac.compare_digest(expected, signature)
                receiver.requests.append(
                    {"path": self.path, "body": body, "headers": dict(self.headers), "verified": verified}
                )
                status = receiver.statuses.pop(0) if receiver.statuses else 200
                self.send_response(status)
                self.send_header("Content-Length", "2")
                self.end_headers()
                self.wfile.write(b"ok")

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/hook"
        self.thread = threading.Thread(target=self.server.serve_forever, args=(0.02,), daemon=True)

    def __enter__(self) -> "WebhookReceiver":
        self.thread.start()
        return self

    def __exit__(self, *exc) -> None:
        self.server.shutdown()
        self.server.server_close()
        self.thread.join()
