"""The one rule of every endpoint that carries a secret or personal data (the job router, the
support team's webhook, the typed decision service): https; any other scheme only to a loopback
host, checked on the URL as sent; a request let through as loopback goes directly, never through
a proxy named by the environment. Real receivers on loopback, and a stand-in proxy beside them."""

import json
import logging

import pytest

from corvexa import taskferry
from corvexa.guardrails.pollwick import TypedEndpoint, ask_typed
from tests.support.escalation import WebhookReceiver, esc  # noqa: F401
from tests.support.job_router import JobRouter
from tests.support.typed_service import TypedService

PROXY_VARIABLES = ("HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy")


@pytest.fixture
def servers(monkeypatch):
    """The job router, the typed service and a stand-in proxy, each on loopback; every proxy
    variable names the proxy, and nothing is exempted from it (no NO_PROXY)."""
    router, proxy, typed = JobRouter(), JobRouter(), TypedService()
    for server in (router, proxy, typed):
        server.start()
    for name in PROXY_VARIABLES:
        monkeypatch.setenv(name, proxy.url)
    for name in ("NO_PROXY", "no_proxy", "CORVEXA_ALLOW_HTTP", "CORVEXA_TYPED_ALLOW_HTTP"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("ROUTER_URL", router.url)
    monkeypatch.setenv("ROUTER_SECRET", "router-secret-proxy-1")
    try:
        yield router, proxy, typed
    finally:
        for server in (router, proxy, typed):
            server.stop()


def notify(esc, monkeypatch, url):  # noqa: F811
    monkeypatch.setenv("ESCALATION_WEBHOOK_URL", url)
    monkeypatch.setenv("ESCALATION_WEBHOOK_SECRET", "k")
    record = esc.Escalation(protocolo="ESC-20240108-ABC123", motivo="m", categoria="solicitacao",
                            nome_usuario="Ana Souza", contato="+55 11 99999-0000", tipo_contato="telefone",
                            resumo_conversa="", prioridade="alta", status="pendente")
    return esc._notificar_equipe(record)


async def test_loopback_requests_never_go_through_an_environment_proxy(esc, servers, monkeypatch):  # noqa: F811
    router, proxy, typed = servers
    router.reply(200, json_body={"status": "done"})
    assert json.loads(await taskferry.get_job("j"))["status"] == "ok"
    typed.reply({"model": "m", "answers": {}})
    assert await ask_typed(TypedEndpoint(typed.url, "m", "typed-key-proxy-2"), "x", {}, timeout_s=5) == {
        "model": "m", "answers": {}}
    with WebhookReceiver(secret="k") as receiver:
        assert notify(esc, monkeypatch, receiver.url) is True
    assert proxy.requests == []  # neither the secrets nor the user's name and phone went to the proxy
    assert len(router.requests) == 1 and router.requests[0].header("x-router-secret") == "router-secret-proxy-1"
    assert typed.requests[0].headers["authorization"] == "Bearer typed-key-proxy-2"
    assert json.loads(receiver.requests[0]["body"])["usuario"] == "Ana Souza"


@pytest.mark.parametrize("url", [
    "ws://hooks.example/x", "wss://hooks.example/x", "ftp://hooks.example/x", "HTTP://hooks.example/x",
    "hooks.example/x", "http://[::1", "ws://hooks.example:{port}/hook",
])
async def test_every_scheme_but_https_beyond_loopback_is_refused(esc, servers, monkeypatch, caplog, url):  # noqa: F811
    _, proxy, typed = servers
    with WebhookReceiver(secret="k") as receiver:
        url = url.format(port=receiver.url.split(":")[2].split("/")[0])
        with caplog.at_level(logging.ERROR):
            assert notify(esc, monkeypatch, url) is False
        with pytest.raises(ValueError, match="must use https"):
            await ask_typed(TypedEndpoint(url, "m", "k"), "x", {}, timeout_s=5)
    assert receiver.requests == [] and typed.requests == [] and proxy.requests == []
    assert any(r.getMessage().startswith("ESCALATION_WEBHOOK_URL must use https") for r in caplog.records)


@pytest.mark.parametrize("path", ["@jobs.example/jobs/j", ":x@jobs.example/jobs", ".jobs.example/jobs"])
async def test_the_router_rule_is_checked_on_the_url_as_sent(servers, path):
    router, proxy, _ = servers
    answer = json.loads(await taskferry._request("GET", path, None))
    assert answer["error"] == "not_configured" and "must use https" in answer["detail"]
    assert router.requests == [] and proxy.requests == []
