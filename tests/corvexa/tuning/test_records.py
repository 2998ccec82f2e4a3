"""The suggestion record and the agent-to-file table."""

import pydantic
import pytest

from corvexa.tuning import mapping
from corvexa.tuning.mapping import AGENT_TO_YAML, CUSTOMIZABLE_YAML_FILES, get_yaml_for_agent
from corvexa.tuning.suggestions import Suggestion


def test_suggestion_is_a_pydantic_model_with_described_fields():
    assert issubclass(Suggestion, pydantic.BaseModel)
    assert Suggestion.__module__ == "corvexa.tuning.suggestions"
    assert Suggestion.__doc__ == "A suggested change to a client YAML config file."
    fields = Suggestion.model_fields
    assert list(fields) == ["yaml_file", "agent_name", "change_type", "payload", "reason"]
    assert fields["yaml_file"].description == "Target YAML filename (e.g. triage_config.yaml)"
    assert fields["payload"].description == "Structured data for the change (e.g. keyword, agent key, trigger text)"
    assert Suggestion.model_json_schema()["required"] == ["yaml_file", "change_type"]


def test_suggestion_defaults_are_fresh_per_record():
    a = Suggestion(yaml_file="triage_config.yaml", change_type="x")
    b = Suggestion(yaml_file="triage_config.yaml", change_type="x")
    assert (a.agent_name, a.payload, a.reason) == ("", {}, "")
    a.payload["k"] = 1
    assert b.payload == {}


@pytest.mark.parametrize("missing", ["yaml_file", "change_type"])
def test_suggestion_requires_file_and_change_type(missing):
    kw = {"yaml_file": "triage_config.yaml", "change_type": "x"}
    del kw[missing]
    with pytest.raises(pydantic.ValidationError):
        Suggestion(**kw)
    with pytest.raises(pydantic.ValidationError):
        Suggestion(yaml_file="a.yaml", change_type="x", payload="not a mapping")


@pytest.mark.parametrize(
    "name, expected",
    [
        ("Triage Agent", "triage_config.yaml"),
        ("Feedback Agent", "feedback_config.yaml"),
        ("Usage Agent", None),
        ("Scheduling Agent", None),
        ("Farewell Agent", None),
        ("triage", None),
        ("triage agent", None),
        ("Triage Agent ", None),
    ],
)
def test_get_yaml_for_agent(name, expected):
    assert get_yaml_for_agent(name) == expected
    assert get_yaml_for_agent(agent_name=name) == expected


@pytest.mark.parametrize("bad", [None, 1, b"Triage Agent"])
def test_get_yaml_for_agent_wants_text(bad):
    with pytest.raises(TypeError):
        get_yaml_for_agent(bad)


def test_get_yaml_for_agent_reads_the_table_at_each_call(monkeypatch):
    monkeypatch.setitem(mapping.AGENT_TO_YAML, "Scheduling Agent", "scheduling_config.yaml")
    assert get_yaml_for_agent("Scheduling Agent") == "scheduling_config.yaml"
    monkeypatch.setattr(mapping, "AGENT_TO_YAML", {"Triage Agent": "other.yaml"})
    assert get_yaml_for_agent("Triage Agent") == "other.yaml"


def test_tables():
    assert list(AGENT_TO_YAML) == [
        "Triage Agent", "Flow Agent", "Interview Agent", "Answer Agent", "Knowledge Agent",
        "Confirmation Agent", "Usage Agent", "Onboarding Agent", "Escalation Agent", "Feedback Agent",
    ]
    assert len(CUSTOMIZABLE_YAML_FILES) == 13 and None not in CUSTOMIZABLE_YAML_FILES
    assert CUSTOMIZABLE_YAML_FILES[:9] == [f for f in AGENT_TO_YAML.values() if f]
    assert CUSTOMIZABLE_YAML_FILES[9:] == [
        "guardrails_config.yaml", "style_config.yaml", "single_reply_config.yaml", "access_config.yaml",
    ]
