"""Provider failover of a turn, against the scripted OpenAI-compatible server on loopback."""

import logging
import socket

import openai
import pytest
from agents import Agent, OpenAIChatCompletionsModel, RunConfig, Runner

from corvexa.config.settings import ProviderConfig
from corvexa.providers.failover import (
    FailoverConfig,
    FailoverConfigError,
    parse_failover_config,
    run_with_provider_failover,
)
from corvexa.utils import wirelane

NO_RETRY = {"x-should-retry": "false"}


@pytest.fixture
async def models(openai_server):
    """Chat-completions models on the scripted server, without the client's own retries."""
    client = openai.AsyncOpenAI(base_url=openai_server.base_url, api_key="sk-test", max_retries=0)
    yield lambda name: OpenAIChatCompletionsModel(model=name, openai_client=client)
    await client.close()


def turn(seen=None):
    agent = Agent(name="Triage Agent", instructions="Atenda o cliente.")

    async def once(rc):
        if seen is not None:
            seen.append(rc)
        result = await Runner.run(agent, "oi", run_config=rc)
        return result.final_output

    return once


def served_models(server):
    return [r.json["model"] for r in server.chat.requests]


async def test_unavailable_provider_moves_the_turn_to_the_next(openai_server, models, caplog):
    openai_server.chat.add_error(503, "overloaded").add_text("Olá pelo reserva!")
    chain = FailoverConfig(enabled=True, providers=[models("primary"), models("backup")])
    with caplog.at_level(logging.WARNING, logger="corvexa.providers.failover"):
        answer = await run_with_provider_failover(turn(), failover=chain, run_config=None)
    assert answer == "Olá pelo reserva!" and served_models(openai_server) == ["primary", "backup"]
    (line,) = [r.getMessage() for r in caplog.records]
    assert "primary failed (InternalServerError" in line and line.endswith("trying backup")


@pytest.mark.parametrize("status, error", [(400, openai.BadRequestError), (401, openai.AuthenticationError)])
async def test_a_failure_another_provider_would_not_fix_ends_the_turn(openai_server, models, status, error):
    openai_server.chat.add_error(status, "bad").add_text("nunca")
    chain = FailoverConfig(enabled=True, providers=[models("primary"), models("backup")])
    with pytest.raises(error):
        await run_with_provider_failover(turn(), failover=chain)
    assert served_models(openai_server) == ["primary"]


async def test_the_last_failure_is_raised_when_every_provider_fails(openai_server, models):
    openai_server.chat.add_error(429, "slow down", headers=NO_RETRY).add_error(502, "gateway")
    chain = FailoverConfig(enabled=True, providers=[models("a"), models("b")])
    with pytest.raises(openai.APIStatusError) as caught:
        await run_with_provider_failover(turn(), failover=chain)
    assert caught.value.status_code == 502 and served_models(openai_server) == ["a", "b"]


async def test_retry_statuses_decide_which_statuses_move_on(openai_server, models):
    openai_server.chat.add_error(503, "down")
    chain = FailoverConfig(enabled=True, providers=[models("a"), models("b")], retry_statuses=[429])
    with pytest.raises(openai.InternalServerError):
        await run_with_provider_failover(turn(), failover=chain)


async def test_a_refused_connection_moves_on(openai_server, models):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        dead_port = s.getsockname()[1]
    dead = openai.AsyncOpenAI(base_url=f"http://127.0.0.1:{dead_port}/v1", api_key="sk-test", max_retries=0)
    openai_server.chat.add_text("de pé")
    chain = FailoverConfig(enabled=True, providers=[OpenAIChatCompletionsModel("dead", dead), models("live")])
    try:
        assert await run_with_provider_failover(turn(), failover=chain) == "de pé"
    finally:
        await dead.close()


async def test_provider_configs_are_built_into_models(openai_server, monkeypatch):
    monkeypatch.setenv("CUSTOM_API_KEY", "sk-custom-test")
    openai_server.chat.add_error(500, "boom", headers=NO_RETRY).add_text("ok")
    chain = parse_failover_config({
        "enabled": True,
        "providers": [
            {"provider": "custom", "model": "m-primary", "base_url": openai_server.base_url},
            {"provider": "custom", "model": "m-backup", "base_url": openai_server.base_url},
        ],
    })
    try:
        assert await run_with_provider_failover(turn(), failover=chain) == "ok"
    finally:
        for client in list(wirelane._provider_clients.values()):
            await client.close()
        wirelane.clear_provider_clients()
    assert served_models(openai_server) == ["m-primary", "m-backup"]


async def test_attempts_keep_the_callers_run_configuration(openai_server, models):
    openai_server.chat.add_error(503, "down").add_text("ok")
    seen = []
    caller = RunConfig(workflow_name="atendimento", tracing_disabled=True)
    chain = FailoverConfig(enabled=True, providers=[models("a"), models("b")])
    await run_with_provider_failover(turn(seen), failover=chain, run_config=caller)
    assert [rc.workflow_name for rc in seen] == ["atendimento", "atendimento"]
    assert [rc.model.model for rc in seen] == ["a", "b"] and caller.model is None


async def test_without_an_active_chain_or_with_a_pinned_model_one_attempt_runs_as_given(models):
    calls = []

    async def once(rc):
        calls.append(rc)
        return "feito"

    pinned = RunConfig(model="gpt-pinned")
    chain = FailoverConfig(enabled=True, providers=[models("a")])
    assert await run_with_provider_failover(once) == "feito"
    assert await run_with_provider_failover(once, failover=FailoverConfig(providers=[models("a")])) == "feito"
    assert await run_with_provider_failover(once, failover=chain, run_config=pinned) == "feito"
    assert calls == [None, None, pinned]
    with pytest.raises(TypeError, match="once"):
        run_with_provider_failover("not callable")


def test_parse_failover_config_reads_a_template_section():
    assert parse_failover_config(None) == FailoverConfig()
    config = parse_failover_config({
        "enabled": True,
        "providers": [{"provider": "azure", "model": "gpt-4o", "api_version": "2024-10-21"}],
        "retry_statuses": [429, 503],
    })
    assert config.enabled and config.retry_statuses == [429, 503]
    assert config.providers == [ProviderConfig(provider="azure", model="gpt-4o", api_version="2024-10-21")]
    assert FailoverConfig().retry_statuses == [408, 429, 500, 502, 503, 504]


def test_a_written_section_reads_like_the_provider_templates_agent_entries(monkeypatch):
    """On unless it says otherwise; provider openai by default; the key from the variable it names."""
    monkeypatch.setenv("ACME_AZURE_KEY", "sk-az")
    monkeypatch.delenv("ACME_MISSING_KEY", raising=False)
    config = parse_failover_config({
        "enabled": None,
        "providers": [{"model": "m1", "provider": None},
                      {"provider": "azure", "model": "m2", "api_key_env": "ACME_AZURE_KEY"},
                      {"provider": "custom", "model": "m3", "api_key_env": "ACME_MISSING_KEY"}],
    })
    assert config.enabled is True
    assert [(p.provider, p.model, p.api_key) for p in config.providers] == [
        ("openai", "m1", None), ("azure", "m2", "sk-az"), ("custom", "m3", None)]
    assert "sk-az" not in repr(config)
    assert parse_failover_config({"enabled": False}).enabled is False


@pytest.mark.parametrize(
    "section, words",
    [
        (["openai"], "must be a mapping"),
        ({"enabled": "yes"}, "enabled"),
        ({"enabled": True}, "lists no providers"),
        ({"providers": [{"provider": "bedrock", "model": "m"}]}, "provider must be one of"),
        ({"providers": [{"provider": "openai"}]}, "model"),
        ({"providers": [{"provider": "openai", "model": "m", "api_key": "sk-in-the-clear"}]}, "unknown key 'api_key'"),
        ({"retry_statuses": [429, "503"]}, "retry_statuses"),
        ({"retry_statuses": [42]}, "not an HTTP status"),
        ({"providers": [{"model": "m", "api_key_env": ""}]}, "api_key_env"),
        ({"enable": True}, "unknown key 'enable'"),
    ],
)
def test_a_section_that_cannot_work_is_refused(section, words):
    with pytest.raises(FailoverConfigError, match=words):
        parse_failover_config(section)
    assert issubclass(FailoverConfigError, ValueError)


def quoting_the_key(request):
    """A failing back-end whose error text quotes the request's authorization header."""
    from tests.support.openai_server import error_reply

    return error_reply(503, f"upstream refused {request.headers['authorization']}", headers=NO_RETRY)


@pytest.mark.parametrize("variable", ["ACME_PRIMARY_KEY", "CUSTOM_API_KEY"])
async def test_the_failover_warning_never_carries_the_key(openai_server, monkeypatch, caplog, variable):
    monkeypatch.setenv(variable, "sk-acme-primary-7731")
    openai_server.chat.add(quoting_the_key).add_text("ok")
    primary = {"provider": "custom", "model": "m-primary", "base_url": openai_server.base_url}
    if variable != "CUSTOM_API_KEY":
        primary["api_key_env"] = variable
    chain = parse_failover_config({"enabled": True, "providers": [
        primary, {"provider": "custom", "model": "m-backup", "base_url": openai_server.base_url,
                  "api_key_env": variable}]})
    try:
        # caplog is the host's own handler: the library's line itself must be clean.
        with caplog.at_level(logging.WARNING, logger="corvexa.providers.failover"):
            assert await run_with_provider_failover(turn(), failover=chain) == "ok"
    finally:
        for client in list(wirelane._provider_clients.values()):
            await client.close()
        wirelane.clear_provider_clients()
    assert openai_server.chat.requests[0].headers["authorization"] == "Bearer sk-acme-primary-7731"
    (line,) = [r.getMessage() for r in caplog.records]
    assert "upstream refused Bearer [redacted]" in line and "sk-acme-primary-7731" not in line
