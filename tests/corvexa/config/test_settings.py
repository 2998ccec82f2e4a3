import os

import pytest

import corvexa.config as config
import corvexa.config.settings as settings


def test_one_settings_object_shared_and_assignable(monkeypatch):
    cfg = config.get_config()
    assert cfg is settings.get_config()
    old = cfg.application_insights_connection_string
    try:
        cfg.application_insights_connection_string = "InstrumentationKey=abc"
        assert settings.get_config().application_insights_connection_string == "InstrumentationKey=abc"
    finally:
        cfg.application_insights_connection_string = old


def test_settings_read_from_environment_and_secrets_stay_out_of_repr(monkeypatch):
    monkeypatch.setenv("OPENAI_API_KEY", "sk-never-printed")
    monkeypatch.setenv("CORVEXA_PROVIDER", "custom")
    monkeypatch.setenv("CUSTOM_BASE_URL", "http://127.0.0.1:1/v1")
    cfg = config.reload_config()
    try:
        assert cfg is config.get_config()
        assert (cfg.provider, cfg.openai_api_key, cfg.custom_base_url) == (
            "custom", "sk-never-printed", "http://127.0.0.1:1/v1")
        assert "sk-never-printed" not in repr(cfg)
    finally:
        monkeypatch.undo()
        config.reload_config()


@pytest.mark.parametrize(
    "kwargs, env, key, url",
    [
        ({"provider": "custom", "api_key": "k1", "base_url": "http://h/v1"}, {}, "k1", "http://h/v1"),
        ({"provider": "custom"}, {"CUSTOM_API_KEY": "k2", "CUSTOM_BASE_URL": "http://e/v1"}, "k2", "http://e/v1"),
        ({"provider": "azure"}, {"AZURE_API_KEY": "k3", "AZURE_API_ENDPOINT": "http://az"}, "k3", "http://az"),
        ({"provider": "openai", "api_key": ""}, {}, None, None),
    ],
)
def test_provider_config_key_and_base_url(monkeypatch, kwargs, env, key, url):
    for name in ("OPENAI_API_KEY", "OPENAI_BASE_URL", "AZURE_BASE_URL"):
        monkeypatch.delenv(name, raising=False)
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    pc = config.ProviderConfig(model="m", **kwargs)
    assert (pc.get_api_key(), pc.get_base_url()) == (key, url)
    if key:
        assert key not in repr(pc)


def test_urls_with_credentials_show_them_masked_in_repr(monkeypatch):
    written = "https://ops:pw-base-9@llm.example/v1?api-key=k-query-9"
    pc = config.ProviderConfig(provider="custom", model="m", base_url=written)
    monkeypatch.setenv("CUSTOM_BASE_URL", written)
    cfg = config.reload_config()
    try:
        for shown in (repr(pc), str(pc), repr(cfg), str(cfg)):
            assert "'https://***@llm.example/v1?api-key=***'" in shown
            assert "pw-base-9" not in shown and "k-query-9" not in shown
        assert pc.base_url == written and cfg.custom_base_url == written  # the values themselves are kept
    finally:
        monkeypatch.undo()
        config.reload_config()


def test_handoff_prefix_and_network_notice():
    from agents.extensions.handoff_prompt import RECOMMENDED_PROMPT_PREFIX

    from corvexa.config import RECOMMENDED_PROMPT_PREFIX as ours

    assert ours == RECOMMENDED_PROMPT_PREFIX
    before = settings._networks_built
    assert config._register_network_built() is None
    assert settings._networks_built == before + 1


SETTING_VARIABLES = {
    "provider": "CORVEXA_PROVIDER",
    "default_model": "CORVEXA_DEFAULT_MODEL",
    "embedding_model": "CORVEXA_EMBEDDING_MODEL",
    "openai_api_key": "OPENAI_API_KEY",
    "azure_api_key": "AZURE_API_KEY",
    "azure_api_endpoint": "AZURE_API_ENDPOINT",
    "azure_api_version": "AZURE_API_VERSION",
    "azure_deployment_name": "AZURE_DEPLOYMENT_NAME",
    "custom_base_url": "CUSTOM_BASE_URL",
    "custom_api_key": "CUSTOM_API_KEY",
    "application_insights_connection_string": "APPLICATIONINSIGHTS_CONNECTION_STRING",
}


def test_undecodable_environment_bytes_pass_through_as_os_environ_text(monkeypatch):
    """Bytes that are not UTF-8 in any variable: the settings still load, holding os.environ's text."""
    for field, variable in SETTING_VARIABLES.items():
        monkeypatch.setitem(os.environb, variable.encode(), b"v\xff-" + field.encode() + b"\xe9")
    try:
        cfg = config.reload_config()
        for field, variable in SETTING_VARIABLES.items():
            assert getattr(cfg, field) == os.environ[variable] == f"v\udcff-{field}\udce9"
        assert "\udcff-openai_api_key" not in repr(cfg)
    finally:
        monkeypatch.undo()
        config.reload_config()


@pytest.mark.parametrize("raw", [b"k\xff", b"\xc3"])
def test_undecodable_provider_variables_pass_through(monkeypatch, raw):
    monkeypatch.setitem(os.environb, b"CUSTOM_API_KEY", raw)
    monkeypatch.setitem(os.environb, b"CUSTOM_BASE_URL", raw)
    pc = config.ProviderConfig(provider="custom")
    assert pc.get_api_key() == pc.get_base_url() == os.environ["CUSTOM_API_KEY"]


@pytest.mark.parametrize(
    "provider, error, message",
    [
        ("open\ud800ai", UnicodeError, "provider 'open\\\\ud800ai' is not valid text"),
        ("\udcff", UnicodeError, "provider '\\\\udcff' is not valid text"),
        ("openai\0x", ValueError, "provider 'openai\\\\x00x' must not contain NUL"),
        ("\0", ValueError, "must not contain NUL"),
    ],
)
@pytest.mark.parametrize("method", ["get_api_key", "get_base_url"])
def test_provider_name_that_cannot_name_a_variable_is_refused(monkeypatch, provider, error, message, method):
    monkeypatch.setenv("OPENAI_API_KEY", "sk-must-not-be-read")
    monkeypatch.setenv("OPENAI_BASE_URL", "http://must-not-be-read/v1")
    pc = config.ProviderConfig(provider=provider, model="m")
    with pytest.raises(error, match=message):
        getattr(pc, method)()
    # A key or URL given outright needs no variable.
    assert config.ProviderConfig(provider=provider, api_key="k").get_api_key() == "k"


def test_unknown_module_attribute_with_any_name():
    for name in ("nope", "\ud800"):
        with pytest.raises(AttributeError):
            getattr(settings, name)


def test_records_look_like_python_dataclasses():
    import dataclasses

    assert [f.name for f in dataclasses.fields(config.ProviderConfig)] == [
        "provider", "model", "api_key", "base_url", "api_version"]
    assert [f.name for f in dataclasses.fields(config.Settings)] == list(SETTING_VARIABLES)
    assert [f.name for f in dataclasses.fields(config.Settings) if not f.repr] == [
        "openai_api_key", "azure_api_key", "custom_api_key", "application_insights_connection_string"]
    for cls in (config.ProviderConfig, config.Settings):
        assert (cls.__module__, cls.__qualname__) == ("corvexa.config.settings", cls.__name__)
    pc = config.ProviderConfig("azure", "m", api_key="k")
    assert (pc.provider, pc.model) == ("azure", "m")
