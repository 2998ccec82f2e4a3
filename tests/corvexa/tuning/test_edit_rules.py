"""The edit rules that apply one suggestion to a loaded client document."""

import pytest

from corvexa.tuning.applier import _apply_add_escalation_trigger, _apply_add_triage_keyword, _apply_suggestion_to_data
from corvexa.tuning.suggestions import Suggestion

A, K = "Triage Agent", "boleto"


def kw(agent=A, keyword=K):
    return {"target_agent": agent, "keyword": keyword}


@pytest.mark.parametrize(
    "doc, expected",
    [
        ({"name": "x"}, {"name": "x", "keywords": {A: [K]}}),
        ({"keywords": None, "name": "x"}, {"keywords": {A: [K]}, "name": "x"}),
        ({"keywords": {}, "name": "x"}, {"keywords": {A: [K]}, "name": "x"}),
        ({"keywords": ["a"], "z": 1}, {"keywords": {A: [K]}, "z": 1}),
        ({"keywords": "texto"}, {"keywords": {A: [K]}}),
        ({"keywords": {A: {"description": "d"}}}, {"keywords": {A: {"description": "d", "keywords": [K]}}}),
        ({"keywords": {A: {"keywords": ["pix"], "d": 1}}}, {"keywords": {A: {"keywords": ["pix", K], "d": 1}}}),
        ({"keywords": {A: ["pix"]}}, {"keywords": {A: ["pix", K]}}),
        ({"keywords": {A: [K]}}, {"keywords": {A: [K]}}),
        ({"keywords": {A: "texto", "B": 1}}, {"keywords": {A: [K], "B": 1}}),
        ({"keywords": {A: None}}, {"keywords": {A: [K]}}),
    ],
)
def test_triage_keyword_rule(doc, expected):
    _apply_add_triage_keyword(doc, kw())
    assert doc == expected
    assert list(doc) == list(expected)  # added keys last, replaced keys in place


def test_triage_keyword_trimming_and_empty_values():
    doc = {}
    _apply_add_triage_keyword(doc, kw(agent=" Triage Agent ", keyword="  Pix \n"))
    assert doc == {"keywords": {" Triage Agent ": ["Pix"]}}
    for payload in (kw(keyword=""), kw(keyword="   "), kw(agent=""), {"keyword": K}, {}):
        doc = {"a": 1}
        _apply_add_triage_keyword(doc, payload)
        assert doc == {"a": 1}


@pytest.mark.parametrize(
    "doc, payload",
    [
        ({"keywords": {A: {"keywords": 5}}}, kw()),  # cannot be appended to
        ({"keywords": {A: {"keywords": ("x",)}}}, kw()),
        ({}, kw(keyword=5)),
        ({}, kw(agent=["unhashable"])),
    ],
)
def test_triage_keyword_rule_errors_leave_the_document_alone(doc, payload):
    before = repr(doc)
    with pytest.raises(Exception):
        _apply_add_triage_keyword(doc, payload)
    assert repr(doc) == before


def test_keyword_already_in_a_text_value_is_no_error():
    doc = {"keywords": {A: {"keywords": "boleto e pix"}}}
    _apply_add_triage_keyword(doc, kw())
    assert doc == {"keywords": {A: {"keywords": "boleto e pix"}}}


@pytest.mark.parametrize(
    "doc, expected",
    [
        ({"priority": 1}, {"priority": 1, "triggers": {"explicit_request": ["P"]}}),
        ({"triggers": None, "z": 0}, {"triggers": {"explicit_request": ["P"]}, "z": 0}),
        ({"triggers": ["a"], "z": 0}, {"triggers": {"explicit_request": ["P"]}, "z": 0}),
        ({"triggers": {"other": 1}}, {"triggers": {"other": 1, "explicit_request": ["P"]}}),
        ({"triggers": {"explicit_request": ["a"]}}, {"triggers": {"explicit_request": ["a", "P"]}}),
        ({"triggers": {"explicit_request": ["P"]}}, {"triggers": {"explicit_request": ["P"]}}),
        ({"triggers": {"explicit_request": "texto"}}, {"triggers": {"explicit_request": "texto"}}),
    ],
)
def test_escalation_trigger_rule(doc, expected):
    _apply_add_escalation_trigger(doc, {"trigger_phrase": "  P "})
    assert doc == expected and list(doc) == list(expected)


def test_escalation_trigger_empty_phrase_and_errors():
    for payload in ({}, {"trigger_phrase": "   "}, {"trigger_phrase": None}):
        doc = {}
        _apply_add_escalation_trigger(doc, payload)
        assert doc == {}
    with pytest.raises(TypeError):
        _apply_add_escalation_trigger({}, {"trigger_phrase": 5})
    with pytest.raises(TypeError):
        _apply_add_escalation_trigger([], {"trigger_phrase": "x"})
    with pytest.raises(TypeError):
        _apply_add_escalation_trigger({}, None)


@pytest.mark.parametrize(
    "change_type, payload, handled, expected",
    [
        ("add_triage_keyword", kw(), True, {"keywords": {A: [K]}}),
        ("add_triage_keyword", kw(keyword=""), True, {}),
        ("add_escalation_trigger", {"trigger_phrase": "P"}, True, {"triggers": {"explicit_request": ["P"]}}),
        ("add_escalation_trigger", {}, True, {}),
        ("feedback_ensure_reclamacao", {"suggestion": "x"}, False, {}),
        ("ADD_TRIAGE_KEYWORD", kw(), False, {}),
    ],
)
def test_dispatcher(change_type, payload, handled, expected):
    doc = {}
    s = Suggestion(yaml_file="any.yaml", change_type=change_type, payload=payload)
    assert _apply_suggestion_to_data(doc, s) is handled
    assert _apply_suggestion_to_data(data=doc, suggestion=s) is handled
    assert doc == expected


def test_dispatcher_reads_a_missing_payload_as_empty():
    class Bare:
        change_type = "add_escalation_trigger"

    doc = {"a": 1}
    assert _apply_suggestion_to_data(doc, Bare()) is True and doc == {"a": 1}
