"""Agent metadata, output-schema resolution and the multi-agent run state."""
import dataclasses

import pytest

from corvexa.multiagent.metadata import AgentMetadata, resolve_output_schema
from corvexa.multiagent.signal import AgentSignal
from corvexa.multiagent.state import MultiAgentState


def test_records():
    m = AgentMetadata()
    assert (m.output_schema, m.exposed_to_user, m.builtin_tools) == (None, True, [])
    assert AgentMetadata().builtin_tools is not m.builtin_tools
    assert dataclasses.is_dataclass(m) and AgentMetadata.__module__ == "corvexa.multiagent.metadata"
    s = MultiAgentState()
    assert (s.agent_calls, s.parent_call_id) == ({}, None)
    assert MultiAgentState().agent_calls is not s.agent_calls


def test_resolves_dotted_paths(schemas):
    assert resolve_output_schema("corvexa.multiagent.signal.AgentSignal") is AgentSignal
    assert resolve_output_schema("ensemble_test_schemas.Risk") is schemas.Risk
    schemas.Outer = type("Outer", (), {"Inner": schemas.Fraud})
    assert resolve_output_schema("ensemble_test_schemas.Outer.Inner") is schemas.Fraud
    assert resolve_output_schema("") is None and resolve_output_schema(None) is None


@pytest.mark.parametrize(
    "path, error",
    [
        ("ensemble_test_schemas.Missing", ImportError),
        ("no_such_package_x.models.Risk", ImportError),
        ("Risk", ValueError),
        ("ensemble_test_schemas.", ValueError),
        ("json.dumps", TypeError),
        (b"x.Y", TypeError),
        ("json.JSONDecoder\x00garbage", ValueError),  # never cut short at the NUL
        ("ensemble_test_schemas.Risk\ud800", ValueError),
    ],
)
def test_unresolvable_paths_name_the_culprit(path, error):
    with pytest.raises(error) as info:
        resolve_output_schema(path)
    if isinstance(path, str):
        assert repr(path) in str(info.value)


def test_errors_inside_the_schema_module_propagate(monkeypatch, tmp_path):
    (tmp_path / "broken_schema_mod.py").write_text("import not_installed_dependency_q\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    with pytest.raises(ModuleNotFoundError, match="not_installed_dependency_q"):
        resolve_output_schema("broken_schema_mod.Model")
