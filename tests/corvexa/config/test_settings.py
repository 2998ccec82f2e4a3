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


def test_handoff_prefix_and_network_notice():
    from agents.extensions.handoff_prompt import RECOMMENDED_PROMPT_PREFIX

    from corvexa.config import RECOMMENDED_PROMPT_PREFIX as ours

    assert ours == RECOMMENDED_PROMPT_PREFIX
    before = settings._networks_built
    assert config._register_network_built() is None
    assert settings._networks_built == before + 1
