"""The agent signal model and per-agent signal subclasses."""
import typing

import pytest
from pydantic import BaseModel, ValidationError

from corvexa.multiagent import signal
from corvexa.multiagent.signal import AgentSignal, VerdictLiteral, signal_subclass

BASE = {"agent_name": "risk", "verdict": "approve", "confidence": 50, "reasoning": "ok"}


def test_verdicts_and_base_shape():
    assert typing.get_args(VerdictLiteral) == ("approve", "reject", "neutral", "escalate")
    assert AgentSignal.__bases__ == (BaseModel,)
    assert list(AgentSignal.model_fields) == ["agent_name", "verdict", "confidence", "reasoning", "metadata"]
    assert AgentSignal.__module__ == "corvexa.multiagent.signal"
    assert all(f.description is None for f in AgentSignal.model_fields.values())
    assert typing.get_args(signal.FieldSpec)[0] == typing.Type[typing.Any]


@pytest.mark.parametrize(
    "changes, ok",
    [
        ({"confidence": 0}, True),
        ({"confidence": 100}, True),
        ({"confidence": -1}, False),
        ({"confidence": 101}, False),
        ({"verdict": "escalate"}, True),
        ({"verdict": "Approve"}, False),
        ({"verdict": "maybe"}, False),
    ],
)
def test_field_constraints(changes, ok):
    if ok:
        assert AgentSignal(**{**BASE, **changes})
    else:
        with pytest.raises(ValidationError):
            AgentSignal(**{**BASE, **changes})


@pytest.mark.parametrize("missing", ["agent_name", "verdict", "confidence", "reasoning"])
def test_required_fields(missing):
    with pytest.raises(ValidationError):
        AgentSignal(**{k: v for k, v in BASE.items() if k != missing})


def test_metadata_is_fresh_per_instance():
    a, b = AgentSignal(**BASE), AgentSignal(**BASE)
    a.metadata["x"] = 1
    assert b.metadata == {}


def test_subclass_fields_defaults_and_base_constraints():
    Risk = signal_subclass("Risk", {"score": float, "flag": (bool, False), "note": (str, ...)})
    assert Risk.__name__ == "Risk" and issubclass(Risk, AgentSignal)
    assert Risk.__module__ == __name__
    assert list(Risk.model_fields)[5:] == ["score", "flag", "note"]
    assert Risk.model_fields["score"].is_required() and Risk.model_fields["note"].is_required()
    r = Risk(**BASE, score=0.5, note="n")
    assert isinstance(r, AgentSignal) and r.flag is False
    with pytest.raises(ValidationError):
        Risk(**{**BASE, "confidence": 101}, score=1.0, note="n")
    with pytest.raises(ValidationError):
        Risk(**BASE, note="n")  # score is required


def test_subclass_edge_forms():
    Empty = signal_subclass(name="Empty", extra_fields={})
    assert list(Empty.model_fields) == list(AgentSignal.model_fields)
    assert signal_subclass("Same", {}) is not signal_subclass("Same", {})
    # A two-element list is a bare spec (not a pair): the factory gets it with a required marker.
    with pytest.raises(Exception):
        signal_subclass("Listy", {"x": [int, 3]})
    # A tuple of the wrong length goes to the factory unchanged, and its complaint reaches the caller.
    with pytest.raises(Exception):
        signal_subclass("Triple", {"x": (int, 1, 2)})


@pytest.mark.parametrize(
    "name, extra, error",
    [
        (b"Risk", {}, TypeError),
        (None, {}, TypeError),
        ("Risk", None, AttributeError),
        ("Risk", {"__base__": int}, TypeError),
    ],
)
def test_subclass_refusals(name, extra, error):
    with pytest.raises(error):
        signal_subclass(name, extra)
