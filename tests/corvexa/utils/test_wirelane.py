import asyncio
import hashlib
import logging
import os

import pytest
from agents import Agent, Runner, set_default_openai_client
from agents.models import _openai_shared
from agents.models.openai_chatcompletions import OpenAIChatCompletionsModel
from agents.models.openai_responses import OpenAIResponsesModel
from agents.tracing import default_exporter
from openai import AsyncOpenAI

import corvexa.utils as utils
from corvexa.config import ProviderConfig
from corvexa.utils import wirelane
from corvexa.verification.confidence import LogprobCaptureClient
from tests.support.clients import model_settings_restored

WIRE = "corvexa.utils.wirelane"
TRACE_SWITCHES = [
    ("OPENAI_TRACE_DISABLED", "true"),
    ("OPENAI_TRACING_DISABLED", "true"),
    ("OPENAI_TELEMETRY_DISABLED", "true"),
    ("OPENAI_TRACE", "false"),
    ("OPENAI_TELEMETRY", "false"),
    ("OPENAI_TRACE_ENABLED", "false"),
    ("OPENAI_TRACING_ENABLED", "false"),
    ("OPENAI_TELEMETRY_ENABLED", "false"),
    ("OPENAI_DISABLE_TRACING", "true"),
    ("OPENAI_DISABLE_TELEMETRY", "true"),
    ("AGENTS_TRACE_DISABLED", "true"),
    ("OPENAI_AGENTS_TRACE_DISABLED", "true"),
    ("OPENAI_AGENTS_DISABLE_TRACING", "true"),
]
SECRETS = ("sk-openai-secret", "sk-custom-secret", "az-secret-key", "sk-agent-one", "sk-agent-two")


def fp(key):
    return hashlib.sha256(key.encode()).hexdigest()[:16]


def assert_no_secret(caplog):
    for record in caplog.records:
        text = record.getMessage() + repr(record.args) + (record.exc_text or "")
        for secret in SECRETS:
            assert secret not in text


def configure(cfg, server, provider, *, deployment=None):
    cfg.provider = provider
    if provider == "custom":
        cfg.custom_base_url = server.root_url + "/custom/v1"
        cfg.custom_api_key = "sk-custom-secret"
    elif provider == "azure":
        cfg.azure_api_key = "az-secret-key"
        cfg.azure_api_endpoint = server.root_url
        cfg.azure_api_version = "2024-10-21"
        cfg.azure_deployment_name = deployment
    else:
        cfg.openai_api_key = "sk-openai-secret"
        os.environ["OPENAI_BASE_URL"] = server.root_url + "/v1"


def queue_ok(server, path, times=1):
    """Scripts `times` plain "ok" answers on the endpoint that `path` names."""
    endpoint = "responses" if path.endswith("/responses") else "chat"
    for _ in range(times):
        server.script(endpoint).add_text("ok")


# ----------------------------------------------------------------- process-wide client


@pytest.mark.parametrize(
    "provider, path, query, header, value",
    [
        ("openai", "/v1/chat/completions", {}, "authorization", "Bearer sk-openai-secret"),
        ("custom", "/custom/v1/chat/completions", {}, "authorization", "Bearer sk-custom-secret"),
        ("azure", "/openai/deployments/prod-chat/chat/completions", {"api-version": ["2024-10-21"]}, "api-key",
         "az-secret-key"),
    ],
)
async def test_process_client_reaches_configured_backend(model_env, openai_server, caplog, provider, path, query,
                                                         header, value):
    caplog.set_level(logging.DEBUG)
    configure(model_env, openai_server, provider, deployment="prod-chat")
    client = utils.get_async_client()
    assert utils.get_async_client() is client
    queue_ok(openai_server, path)
    await client.chat.completions.create(model="gpt-x", messages=[{"role": "user", "content": "oi"}])
    seen = openai_server.requests[-1]
    assert (seen.path, seen.query_all, seen.headers[header]) == (path, query, value)
    if provider == "azure":
        assert "authorization" not in seen.headers
        assert client.azure_deployment == "prod-chat"
        # Embeddings keep routing by their own model name.
        await client.embeddings.create(model="emb-small", input=["a"])
        assert openai_server.requests[-1].path == "/openai/deployments/emb-small/embeddings"
    assert_no_secret(caplog)


@pytest.mark.parametrize("provider, path", [("custom", "/custom/v1/chat/completions"),
                                            ("azure", "/openai/deployments/prod-chat/chat/completions")])
async def test_agents_run_through_registered_client_without_leaking_key_to_tracing(model_env, openai_server, provider,
                                                                                    path):
    export_key_before = default_exporter()._api_key
    configure(model_env, openai_server, provider, deployment="prod-chat")
    queue_ok(openai_server, path)
    client = utils.get_async_client()
    # The SDK holds the loop-following client, which is this loop's client in all but identity.
    registered = _openai_shared.get_default_openai_client()
    assert registered is wirelane._registered_client and registered.chat is client.chat
    assert _openai_shared.get_use_responses_by_default() is False
    assert default_exporter()._api_key == export_key_before
    result = await Runner.run(Agent(name="A", instructions="x", model="gpt-x"), "oi")
    assert result.final_output == "ok"
    assert [r.path for r in openai_server.requests] == [path]


@pytest.mark.parametrize("capture, path", [(None, "/v1/responses"), ("1", "/v1/chat/completions")])
async def test_openai_rotation_reaches_agent_calls(model_env, openai_server, capture, path):
    configure(model_env, openai_server, "openai")
    queue_ok(openai_server, path, times=2)
    if capture:
        os.environ["CORVEXA_GENERATOR_LOGPROBS"] = capture
    client = utils.get_async_client()
    if not capture:
        # Capture off: the SDK keeps its own client and API.
        assert _openai_shared.get_default_openai_client() is None
        assert _openai_shared.get_use_responses_by_default() is True
    agent = Agent(name="A", instructions="x", model="gpt-x")
    await Runner.run(agent, "oi")
    wirelane.rotate_credentials(openai_api_key="sk-agent-two")
    await Runner.run(agent, "oi")
    assert [r.path for r in openai_server.requests] == [path, path]
    assert [r.headers["authorization"] for r in openai_server.requests] == ["Bearer sk-openai-secret",
                                                                              "Bearer sk-agent-two"]
    assert utils.get_async_client() is not client
    assert utils.get_async_client().api_key == "sk-agent-two"


async def test_switch_to_openai_moves_agents_off_the_old_backend(model_env, openai_server):
    configure(model_env, openai_server, "custom")
    utils.get_async_client()
    os.environ["OPENAI_BASE_URL"] = openai_server.root_url + "/v1"
    wirelane.rotate_credentials(provider="openai", openai_api_key="sk-openai-secret")
    utils.get_async_client()
    openai_server.chat.add_text("ok")
    await Runner.run(Agent(name="A", instructions="x", model="gpt-x"), "oi")
    seen = openai_server.requests[-1]
    assert (seen.path, seen.headers["authorization"]) == ("/v1/chat/completions", "Bearer sk-openai-secret")
    # A default client someone else registered is left alone.
    foreign = AsyncOpenAI(api_key="sk-foreign")
    set_default_openai_client(foreign, use_for_tracing=False)
    wirelane.rotate_credentials(openai_api_key="sk-agent-two")
    assert _openai_shared.get_default_openai_client() is foreign


async def test_capture_on_registers_wrapper_and_fills_logprobs(model_env, openai_server):
    configure(model_env, openai_server, "openai")
    os.environ["CORVEXA_GENERATOR_LOGPROBS"] = "  ON "
    client = utils.get_async_client()
    assert isinstance(client, LogprobCaptureClient)
    assert _openai_shared.get_default_openai_client().chat is client.chat
    assert default_exporter()._api_key == "sk-openai-secret"
    assert _openai_shared.get_use_responses_by_default() is False
    openai_server.chat.add_text("ok", logprobs=[("o", -0.1), ("k", -0.1), ("!", -0.1)])
    await Runner.run(Agent(name="A", instructions="x", model="gpt-x"), "oi")
    assert openai_server.requests[-1].body["logprobs"] is True
    assert [e.token for e in client.last_logprobs] == ["o", "k", "!"]
    # A back-end refusing the keywords gets one plain retry.
    openai_server.chat.add_error(400, "Unknown parameter: 'logprobs'.", type="invalid")
    openai_server.chat.add_text("ok")
    reply = await client.chat.completions.create(model="gpt-x", messages=[{"role": "user", "content": "oi"}])
    assert reply.choices[0].message.content == "ok"
    assert [r.body.get("logprobs") for r in openai_server.requests[-2:]] == [True, None]
    assert client.last_logprobs is None
    # A changed switch needs a cache reset before it counts.
    os.environ["CORVEXA_GENERATOR_LOGPROBS"] = "off"
    assert utils.get_async_client() is client
    utils.clear_client_cache()
    assert not isinstance(utils.get_async_client(), LogprobCaptureClient)


@pytest.fixture
def loop_env(openai_server):
    """Settings of the "custom" back-end for tests that run event loops of their own."""
    from tests.corvexa.utils.conftest import _SETTING_FIELDS

    with model_settings_restored(_SETTING_FIELDS) as cfg:
        configure(cfg, openai_server, "custom")
        yield cfg


def test_each_event_loop_has_its_own_clients_closed_when_it_shuts_down(loop_env, openai_server):
    agent_config = ProviderConfig(provider="custom", model="m", api_key="sk-agent-one",
                                  base_url=openai_server.root_url + "/tenant/v1")
    model = wirelane.build_model_for_agent(agent_config)  # outside any loop

    async def serve():
        client = utils.get_async_client()
        assert utils.get_async_client() is client
        queue_ok(openai_server, "/chat/completions", times=2)
        await Runner.run(Agent(name="A", instructions="x", model="gpt-x"), "oi")  # through the SDK's default
        await Runner.run(Agent(name="B", instructions="x", model=model), "oi")  # through its own provider
        agent_client = model._client.close.__self__
        wirelane.clear_client_cache()
        renewed = utils.get_async_client()
        assert renewed is not client and not client.is_closed()  # requests in flight on it may finish
        return client, renewed, agent_client

    first = asyncio.run(serve())
    second = asyncio.run(serve())
    assert [r.path for r in openai_server.requests] == ["/custom/v1/chat/completions", "/tenant/v1/chat/completions"] * 2
    assert all(c.is_closed() for c in first + second)
    assert not {id(c) for c in first} & {id(c) for c in second}
    assert wirelane._loop_clients == {} or all(not loop.is_closed() for loop in wirelane._loop_clients)
    outside = utils.get_async_client()
    assert utils.get_async_client() is outside and not outside.is_closed()
    utils.get_async_client.cache_clear()
    assert utils.get_async_client() is not outside


@pytest.mark.parametrize(
    "settings, message",
    [
        ({"provider": "custom"}, "CUSTOM_BASE_URL não configurada."),
        ({"provider": "custom", "custom_api_key": "sk-custom-secret"}, "CUSTOM_BASE_URL não configurada."),
        ({"provider": "custom", "custom_base_url": "http://127.0.0.1:9/v1"}, "CUSTOM_API_KEY não configurada."),
        ({"provider": "azure", "azure_api_key": "az-secret-key", "azure_api_version": "v"},
         "Credenciais Azure OpenAI ausentes: AZURE_API_ENDPOINT"),
        ({"provider": "azure"},
         "Credenciais Azure OpenAI ausentes: AZURE_API_KEY, AZURE_API_ENDPOINT, AZURE_API_VERSION"),
        ({"provider": "Azure", "azure_api_key": "az-secret-key"},
         "OPENAI_API_KEY não configurada. Defina-a ou selecione provider=azure."),
        ({"provider": None}, "OPENAI_API_KEY não configurada. Defina-a ou selecione provider=azure."),
    ],
)
def test_missing_credentials_fail_build_and_cache_nothing(model_env, settings, message):
    for name, value in settings.items():
        setattr(model_env, name, value)
    with pytest.raises(RuntimeError) as info:
        utils.get_async_client()
    assert str(info.value) == message
    assert "secret" not in str(info.value)
    model_env.provider = "openai"
    model_env.openai_api_key = "sk-openai-secret"
    assert utils.get_async_client().api_key == "sk-openai-secret"


@pytest.mark.parametrize("value, expected", [("azure", "azure"), ("openai", "openai"), ("custom", "custom"),
                                             ("Azure", "openai"), ("anthropic", "openai"), ("", "openai"),
                                             (None, "openai")])
def test_get_provider(model_env, value, expected):
    model_env.provider = value
    assert utils.get_provider() == expected


def test_azure_build_survives_broken_trace_object(model_env, monkeypatch):
    class Traces:
        def disable(self):
            raise RuntimeError("boom")

    class FakeAzure:
        def __init__(self, **kw):
            self.kw = kw
            self.traces = Traces()
            self.api_key = kw["api_key"]

    monkeypatch.setattr(wirelane, "AsyncAzureOpenAI", FakeAzure)
    model_env.provider = "azure"
    model_env.azure_api_key, model_env.azure_api_endpoint, model_env.azure_api_version = "az-secret-key", "http://a", "v"
    client = utils.get_async_client()
    assert client.kw == {"api_key": "az-secret-key", "azure_endpoint": "http://a", "api_version": "v"}
    assert not hasattr(client, "azure_deployment")


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"openai_api_key": "sk-agent-one", "nope": "x"}, ValueError, "^Unknown config field: nope$"),
        ({"nope": "x", "openai_api_key": "sk-agent-one"}, ValueError, "^Unknown config field: nope$"),
        ({"openai_api_key": "sk-agent-one", "__class__": "x"}, ValueError, "^Unknown config field: __class__$"),
        ({"openai_api_key": "sk-agent-one", "\ud800": "x"}, ValueError, "^Unknown config field: \ud800$"),
        ({"openai_api_key": "sk-agent-one", "custom_api_key": 5}, TypeError, "^custom_api_key must be str or None"),
    ],
)
def test_refused_rotation_changes_nothing(model_env, caplog, kwargs, error, message):
    caplog.set_level(logging.INFO, logger=WIRE)
    model_env.openai_api_key = "sk-openai-secret"
    client = utils.get_async_client()
    with pytest.raises(error, match=message):
        wirelane.rotate_credentials(**kwargs)
    assert (model_env.openai_api_key, model_env.custom_api_key) == ("sk-openai-secret", None)
    assert utils.get_async_client() is client
    assert not caplog.records


def test_rotate_credentials_contract(model_env, caplog):
    caplog.set_level(logging.INFO, logger=WIRE)
    model_env.openai_api_key = "sk-openai-secret"
    with pytest.raises(TypeError):
        wirelane.rotate_credentials("sk-agent-two")
    wirelane.rotate_credentials()
    assert [r.getMessage() for r in caplog.records] == ["Credentials rotated for fields: "]
    wirelane.rotate_credentials(custom_api_key="sk-custom-secret", openai_api_key="sk-agent-two")
    assert caplog.records[-1].getMessage() == "Credentials rotated for fields: custom_api_key, openai_api_key"
    assert utils.get_async_client().api_key == "sk-agent-two"
    assert_no_secret(caplog)


# ----------------------------------------------------------------- tracing policy


@pytest.mark.parametrize(
    "provider, keep, switched",
    [("azure", None, True), ("custom", None, True), ("custom", "yes", False), ("custom", " On ", True),
     ("Azure", None, False), ("openai", None, False)],
)
def test_tracing_policy(model_env, monkeypatch, caplog, provider, keep, switched):
    caplog.set_level(logging.INFO, logger=WIRE)
    calls = []
    monkeypatch.setattr("agents.set_tracing_disabled", calls.append)
    for name, _ in TRACE_SWITCHES:
        os.environ.pop(name, None)
    os.environ["OPENAI_TRACE"] = "true"
    if keep is not None:
        os.environ["CORVEXA_KEEP_OPENAI_TRACING"] = keep
    model_env.provider = provider
    wirelane._ensure_tracing_policy()
    assert wirelane._tracing_configured is True
    expected = {name: value for name, value in TRACE_SWITCHES} | {"OPENAI_TRACE": "true"}
    present = {name: os.environ.get(name) for name, _ in TRACE_SWITCHES}
    if switched:
        assert present == expected
        assert calls == [True]
        assert [r.getMessage() for r in caplog.records] == [f"openai-agents tracing disabled (provider={provider})"]
    else:
        assert present == {name: ("true" if name == "OPENAI_TRACE" else None) for name, _ in TRACE_SWITCHES}
        assert calls == [] and not caplog.records
    # Evaluated once until the cache is cleared.
    model_env.provider = "azure"
    wirelane._ensure_tracing_policy()
    assert len(calls) == int(switched)


def test_tracing_switch_off_failure_is_logged_and_build_continues(model_env, monkeypatch, openai_server, caplog):
    def broken(flag):
        raise ImportError("no sdk")

    monkeypatch.setattr("agents.set_tracing_disabled", broken)
    configure(model_env, openai_server, "custom")
    assert utils.get_async_client() is not None
    errors = [r for r in caplog.records if r.levelno == logging.ERROR]
    assert [r.getMessage() for r in errors] == ["failed to disable openai-agents tracing"]
    assert errors[0].exc_info[0] is ImportError
    assert wirelane._tracing_configured is True


def test_switch_off_step_failure_fails_build_and_keeps_policy_unevaluated(model_env, monkeypatch, openai_server):
    def broken():
        raise OSError("environment locked")

    monkeypatch.setattr(wirelane, "_disable_azure_tracing", broken)
    configure(model_env, openai_server, "custom")
    with pytest.raises(OSError, match="environment locked"):
        utils.get_async_client()
    assert wirelane._tracing_configured is False
    monkeypatch.undo()
    utils.get_async_client()
    assert wirelane._tracing_configured is True


@pytest.mark.parametrize("seam", ["_keep_openai_tracing", "_maybe_wrap_generator_logprobs", "get_provider",
                                  "clear_client_cache", "_get_provider_client", "_api_key_fingerprint"])
def test_steps_go_through_the_module_functions(model_env, monkeypatch, openai_server, seam):
    calls = []
    original = getattr(wirelane, seam)

    def spy(*args):
        calls.append(args)
        return original(*args)

    monkeypatch.setattr(wirelane, seam, spy)
    configure(model_env, openai_server, "custom")
    utils.get_async_client()
    wirelane.rotate_credentials(custom_api_key="sk-custom-secret")
    wirelane.build_model_for_agent(ProviderConfig(provider="custom", model="m", api_key="sk-agent-one",
                                                  base_url="http://127.0.0.1:9/v1"))
    assert calls


# ----------------------------------------------------------------- per-agent clients and models


def test_provider_client_cache_keys_and_log_lines(model_env, caplog, monkeypatch):
    caplog.set_level(logging.INFO, logger=WIRE)
    base = "http://127.0.0.1:9/v1"
    one = ProviderConfig(provider="custom", model="m1", api_key="sk-agent-one", base_url=base)
    one_other_model = ProviderConfig(provider="custom", model="m2", api_key="sk-agent-one", base_url=base)
    two = ProviderConfig(provider="custom", model="m1", api_key="sk-agent-two", base_url=base)
    c1 = wirelane._get_provider_client(one)
    assert wirelane._get_provider_client(one_other_model) is c1
    c2 = wirelane._get_provider_client(two)
    assert c2 is not c1 and (c1.api_key, c2.api_key) == ("sk-agent-one", "sk-agent-two")
    assert sorted(wirelane._provider_clients) == sorted(
        [f"custom::{base}::{fp('sk-agent-one')}", f"custom::{base}::{fp('sk-agent-two')}"])
    assert [r.getMessage() for r in caplog.records] == [
        f"Created AsyncOpenAI client for provider 'custom' (base_url={base}, key_fp={fp('sk-agent-one')})",
        f"Created AsyncOpenAI client for provider 'custom' (base_url={base}, key_fp={fp('sk-agent-two')})",
    ]
    # A hit asks nobody.
    monkeypatch.setattr("corvexa.providers.registry.resolve_client_for_provider",
                        lambda cfg: pytest.fail("registry asked on a hit"))
    assert wirelane._get_provider_client(one) is c1
    wirelane.clear_provider_clients()
    monkeypatch.undo()
    assert wirelane._get_provider_client(one) is not c1
    assert len(caplog.records) == 3
    assert_no_secret(caplog)


@pytest.mark.parametrize("base_url, shown", [(None, "None"), ("", "")])
def test_absent_base_url_uses_default_endpoint(model_env, caplog, base_url, shown):
    caplog.set_level(logging.INFO, logger=WIRE)
    os.environ.pop("OPENAI_BASE_URL", None)
    class RawConfig:  # hands the base URL over exactly as given
        provider, model = "openai", "m"

        def get_api_key(self):
            return "sk-agent-one"

        def get_base_url(self):
            return base_url

    client = wirelane._get_provider_client(RawConfig())
    assert str(client.base_url) == "https://api.openai.com/v1/"
    assert list(wirelane._provider_clients) == [f"openai::default::{fp('sk-agent-one')}"]
    assert caplog.records[0].getMessage().endswith(f"(base_url={shown}, key_fp={fp('sk-agent-one')})")


def test_credentials_in_base_url_stay_out_of_logs_and_cache_keys(model_env, caplog):
    caplog.set_level(logging.INFO, logger=WIRE)
    url = "http://user:sk-agent-two@127.0.0.1:9/v1?token=sk-agent-two"
    wirelane._get_provider_client(ProviderConfig(provider="custom", model="m", api_key="sk-agent-one", base_url=url))
    wirelane._get_provider_client(ProviderConfig(provider="custom", model="m", api_key="sk-agent-one",
                                                 base_url="http://127.0.0.1:9/v1"))
    assert len(wirelane._provider_clients) == 2
    assert all("sk-agent-two" not in key for key in wirelane._provider_clients)
    assert "base_url=http://127.0.0.1:9/v1," in caplog.records[0].getMessage()
    assert_no_secret(caplog)


@pytest.mark.parametrize("provider, env_name", [("openai", "OPENAI_API_KEY"), ("custom", "CUSTOM_API_KEY"),
                                                ("azure", "AZURE_API_KEY")])
def test_missing_agent_key_names_the_variable(model_env, monkeypatch, provider, env_name):
    monkeypatch.delenv(env_name, raising=False)
    monkeypatch.setattr("corvexa.providers.registry.resolve_client_for_provider", lambda cfg: object())
    with pytest.raises(RuntimeError) as info:
        wirelane.build_model_for_agent(ProviderConfig(provider=provider, model="m", api_key=""))
    assert str(info.value) == (f"API key não encontrada para provider '{provider}'. Defina api_key no "
                               f"ProviderConfig ou a variável de ambiente {env_name}.")
    assert wirelane._provider_clients == {}
    with pytest.raises(TypeError, match="api_key"):
        wirelane._api_key_fingerprint(b"sk")


@pytest.mark.parametrize("provider, model_type", [("openai", OpenAIResponsesModel),
                                                  ("OpenAI", OpenAIChatCompletionsModel),
                                                  ("custom", OpenAIChatCompletionsModel)])
def test_model_kind_follows_exact_provider(model_env, provider, model_type):
    cfg = ProviderConfig(provider=provider, model="m", api_key="sk-agent-one", base_url="http://127.0.0.1:9/v1")
    model = wirelane.build_model_for_agent(cfg)
    assert type(model) is model_type
    assert model.model == "m"


@pytest.mark.parametrize(
    "cfg, path, header, value",
    [
        (dict(provider="custom", api_key="sk-agent-one", base_url="{url}/tenant/v1"), "/tenant/v1/chat/completions",
         "authorization", "Bearer sk-agent-one"),
        (dict(provider="azure", api_key="az-secret-key", base_url="{url}", api_version="2024-10-21"),
         "/openai/deployments/gpt-agent/chat/completions", "api-key", "az-secret-key"),
        (dict(provider="openai", api_key="sk-agent-two", base_url="{url}/v1"), "/v1/responses", "authorization",
         "Bearer sk-agent-two"),
    ],
)
async def test_agent_model_reaches_its_backend(model_env, openai_server, caplog, cfg, path, header, value):
    caplog.set_level(logging.INFO, logger=WIRE)
    cfg = dict(cfg, base_url=cfg["base_url"].format(url=openai_server.root_url))
    model = wirelane.build_model_for_agent(ProviderConfig(model="gpt-agent", **cfg))
    queue_ok(openai_server, path)
    result = await Runner.run(Agent(name="A", instructions="x", model=model), "oi")
    assert result.final_output == "ok"
    seen = openai_server.requests[-1]
    assert (seen.path, seen.headers[header]) == (path, value)
    if cfg["provider"] == "azure":
        assert seen.query_all == {"api-version": ["2024-10-21"]}
        assert caplog.records[0].getMessage() == "Using native adapter for provider 'azure'"
    assert_no_secret(caplog)


# ----------------------------------------------------------------- placeholder ids


@pytest.fixture
def old_responses_sdk(monkeypatch):
    calls = []

    async def fake_fetch(self, system_instructions, input, *args, **kwargs):
        calls.append((self, system_instructions, input, args, kwargs))
        return "sent"

    monkeypatch.delattr(OpenAIResponsesModel, "_remove_openai_responses_api_incompatible_fields")
    monkeypatch.setattr(OpenAIResponsesModel, "_fetch_response", fake_fetch)
    return fake_fetch, calls


async def test_placeholder_ids_dropped_from_responses_input(old_responses_sdk):
    fake_fetch, calls = old_responses_sdk
    for _ in range(3):
        wirelane._drop_placeholder_ids_on_responses_input()
    installed = OpenAIResponsesModel.__dict__["_fetch_response"]
    assert installed._drops_placeholder_ids is True and installed.__wrapped__ is fake_fetch

    model = OpenAIResponsesModel(model="m", openai_client=object())
    keep_fc = {"id": "fc_1", "type": "function_call"}
    no_id = {"type": "message"}
    sdk_obj = object()
    items = [{"type": "function_call_output", "id": "__fake_id__", "call_id": "c", "output": "x"}, keep_fc, no_id,
             sdk_obj]
    snapshot = [dict(i) if isinstance(i, dict) else i for i in items]
    assert await model._fetch_response("sys", items, "settings", stream=False) == "sent"
    self_, system, sent, args, kwargs = calls[-1]
    assert (self_, system, args, kwargs) == (model, "sys", ("settings",), {"stream": False})
    assert list(sent[0]) == ["type", "call_id", "output"]
    assert sent[1] is keep_fc and sent[2] is no_id and sent[3] is sdk_obj
    assert items == snapshot and sent is not items

    await model._fetch_response(system_instructions=None, input=[], extra=1)
    assert calls[-1][2] == [] and calls[-1][4] == {"extra": 1}
    await model._fetch_response(None, "plain text")
    assert calls[-1][2] == "plain text"


def test_sdk_with_own_removal_is_left_alone():
    before = OpenAIResponsesModel.__dict__["_fetch_response"]
    wirelane._drop_placeholder_ids_on_responses_input()
    assert OpenAIResponsesModel.__dict__["_fetch_response"] is before


# ----------------------------------------------------------------- text that cannot be used as text


@pytest.mark.parametrize(
    "provider, field, variable",
    [("openai", "openai_api_key", "OPENAI_API_KEY"), ("custom", "custom_base_url", "CUSTOM_BASE_URL"),
     ("custom", "custom_api_key", "CUSTOM_API_KEY"), ("azure", "azure_api_endpoint", "AZURE_API_ENDPOINT"),
     ("azure", "azure_api_key", "AZURE_API_KEY")],
)
def test_undecodable_setting_is_refused_naming_the_variable(model_env, monkeypatch, provider, field, variable):
    from corvexa.config import reload_config

    monkeypatch.setitem(os.environb, variable.encode(), b"sk-\xff\xfe")
    model_env.provider = provider
    for name, value in {"custom_base_url": "http://127.0.0.1:9/v1", "custom_api_key": "sk-custom-secret",
                        "azure_api_key": "az-secret-key", "azure_api_endpoint": "http://127.0.0.1:9",
                        "azure_api_version": "v"}.items():
        setattr(model_env, name, value)
    setattr(model_env, field, os.environ[variable])  # what get_config() reads, surrogate-escaped
    with pytest.raises(UnicodeError, match=f"^{field} \\({variable}\\) is not valid text"):
        utils.get_async_client()
    assert reload_config() is model_env and getattr(model_env, field) == "sk-\udcff\udcfe"


@pytest.mark.parametrize(
    "cfg, error, message",
    [
        (dict(provider="cus\ud800tom"), UnicodeError, "^provider 'cus\\\\ud800tom' is not valid text"),
        (dict(provider="custom\0x"), ValueError, "^provider 'custom\\\\x00x' must not contain NUL"),
        (dict(provider="custom", api_key="sk-\udcff", base_url="http://127.0.0.1:9/v1"), UnicodeError,
         "^api_key is not valid text"),
        (dict(provider="azure", api_key="az", base_url="http://\ud800", api_version="v"), UnicodeError,
         "^endpoint is not valid text"),
    ],
)
def test_agent_config_text_errors_name_the_parameter(model_env, monkeypatch, cfg, error, message):
    monkeypatch.setenv("CUSTOM_API_KEY", "sk-agent-one")
    with pytest.raises(error, match=message):
        wirelane.build_model_for_agent(ProviderConfig(model="m", **cfg))
    assert wirelane._provider_clients == {}


@pytest.mark.parametrize("key", ["", "k", "sk-" + "x" * 52, "sk-" + "x" * 53, "y" * 64, "z" * 119, "ç€😀" * 40])
def test_key_fingerprint_is_sha256_prefix(key):
    assert wirelane._api_key_fingerprint(key) == fp(key)
