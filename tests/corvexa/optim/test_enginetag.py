import pytest

from corvexa.optim import _enginetag
from corvexa.optim._enginetag import compose_lm_model_string


@pytest.mark.parametrize(
    "args, expected",
    [
        (("openai", "gpt-4o"), "openai/gpt-4o"),
        (("OpenAI", "GPT-4o"), "openai/GPT-4o"),
        (("GEMINI", "g"), "gemini/g"),
        (("Anthropic", "c"), "anthropic/c"),
        (("deepseek", "d"), "openai/d"),
        (("custom", "x"), "openai/x"),
        (("mistral", "x"), "openai/x"),
        ((" openai", "x"), "openai/x"),
        (("", "x"), "openai/x"),
        (("openai", ""), "openai/"),
        (("openai", "openai/x"), "openai/openai/x"),
        (("AZURE", "gpt", "prod"), "azure/prod"),
        (("azure", "gpt", ""), "azure/gpt"),
        (("azure", "gpt"), "azure/gpt"),
        (("gemini", "g", "prod"), "gemini/g"),
    ],
)
def test_compose(args, expected):
    assert compose_lm_model_string(*args) == expected


def test_keywords_table_and_argument_errors():
    assert compose_lm_model_string(provider="azure", model="m", azure_deployment="d") == "azure/d"
    assert list(_enginetag._LITELLM_PREFIX.items()) == [
        ("openai", "openai/"), ("azure", "azure/"), ("anthropic", "anthropic/"), ("gemini", "gemini/"),
        ("deepseek", "openai/"), ("custom", "openai/")]
    for bad, name in [((1, "m"), "provider"), (("openai", None), "model"), (("azure", "m", 3), "azure_deployment")]:
        with pytest.raises(TypeError, match=name):
            compose_lm_model_string(*bad)
    with pytest.raises(TypeError):
        compose_lm_model_string("openai")
    with pytest.raises(TypeError):
        compose_lm_model_string("openai", "m", None, "x")
    with pytest.raises(TypeError):
        compose_lm_model_string("openai", "m", deployment="x")
