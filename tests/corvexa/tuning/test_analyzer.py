"""Feedback analysis: enriched feedback records become deduplicated suggestions."""

import pytest

from corvexa.tuning.analyzer import _extract_words, _last_user_message, run_analysis
from corvexa.tuning.suggestions import Suggestion


def triage(description="", **kw):
    return {"agent_name": "Triage Agent", "description": description, **kw}


def user(text):
    return {"role": "user", "content": text}


def test_triage_keywords_from_description_then_user_text():
    [*found] = run_analysis([triage("Não consigo emitir a 2ª via do boleto", messages=[user("cadê meu pedido?")])])
    assert all(isinstance(s, Suggestion) for s in found)
    assert [s.payload for s in found] == [
        {"target_agent": "Triage Agent", "keyword": w} for w in ["não", "consigo", "emitir", "via", "do"]
    ]
    assert {(s.yaml_file, s.agent_name, s.change_type, s.reason) for s in found} == {
        ("triage_config.yaml", "Triage Agent", "add_triage_keyword", "Não consigo emitir a 2ª via do boleto")
    }
    assert list(found[0].payload) == ["target_agent", "keyword"]


def test_triage_user_text_fills_the_window_and_becomes_the_reason():
    long_text = "boleto " + "x" * 100
    found = run_analysis([triage("  ", messages=[user(long_text)])])
    assert [s.payload["keyword"] for s in found] == ["boleto", "x" * 100]
    assert found[0].reason == "From user message: " + long_text[:80]
    assert run_analysis([triage("segunda via", message="fatura atrasada")])[3].payload["keyword"] == "atrasada"
    assert run_analysis([triage("")]) == []


def test_triage_user_text_is_read_even_when_the_window_is_full():
    with pytest.raises(TypeError):
        run_analysis([triage("um dois tres quatro cinco seis", messages=5)])


def test_deduplication_within_and_across_records():
    records = [triage("boleto boleto pix"), triage("pix", messages=[user("outro")])]
    on = run_analysis(records)
    assert [(s.payload["keyword"], s.reason) for s in on] == [("boleto", "boleto boleto pix"), ("pix", "boleto boleto pix"), ("outro", "pix")]
    off = run_analysis(records, deduplicate=False)
    assert [s.payload["keyword"] for s in off] == ["boleto", "boleto", "pix", "pix", "outro"]
    assert [s.payload["keyword"] for s in run_analysis(records, 0)] == ["boleto", "boleto", "pix", "pix", "outro"]


@pytest.mark.parametrize(
    "description, expected",
    [
        ("Quero falar com um atendente", True),
        ("humanos", True), ("HUMANO", True), ("pessoal", True), ("atendentes", True), ("Reclamação", True),
        ("falar  com", False), ("nada disso", False),
    ],
)
def test_escalation_words(description, expected):
    found = run_analysis([{"agent_name": "Escalation Agent", "description": description, "messages": [user("humano")]}])
    if not expected:
        assert found == []
        return
    [s] = found
    assert (s.yaml_file, s.change_type, s.payload, s.reason) == (
        "escalation_config.yaml", "add_escalation_trigger", {"trigger_phrase": description}, description)


def test_escalation_phrase_is_cut_at_100_characters_and_deduplicated_by_it():
    d1 = "Quero um atendente " + "a" * 120
    d2 = d1[:100] + " outra coisa"
    [s] = run_analysis([{"agent_name": "Escalation Agent", "description": d} for d in (d1, d2)])
    assert s.payload["trigger_phrase"] == d1[:100] and s.reason == d1
    assert len(run_analysis([{"agent_name": "Escalation Agent", "description": d} for d in (d1, d2)], False)) == 2


def test_complaint_marker_once_per_call():
    records = [
        {"agent_name": "Feedback Agent", "description": "Uma reclamação"},
        {"agent_name": "Feedback Agent", "description": "Reclamacao de novo"},
        {"agent_name": "Feedback Agent", "description": "vou reclamar, reclamei"},
    ]
    [s] = run_analysis(records)
    assert (s.yaml_file, s.change_type, s.reason) == ("feedback_config.yaml", "feedback_ensure_reclamacao", "Uma reclamação")
    assert s.payload == {"suggestion": "ensure reclamacao ticket type and high priority"}
    assert [s.reason for s in run_analysis(records, deduplicate=False)] == ["Uma reclamação", "Reclamacao de novo"]


@pytest.mark.parametrize(
    "agent", ["Usage Agent", None, "", "triage", "Flow Agent", "Interview Agent", "Answer Agent",
              "Knowledge Agent", "Confirmation Agent", "Onboarding Agent", "Scheduling Agent"],
)
def test_records_of_other_agents_yield_nothing(agent):
    assert run_analysis([{"agent_name": agent, "description": "humano reclamação boleto"}]) == []


def test_failures_end_the_call():
    good = triage("boleto")
    with pytest.raises(TypeError):
        run_analysis((good,))
    with pytest.raises(AttributeError):
        run_analysis([good, None])
    with pytest.raises(TypeError):
        run_analysis([good, ["not", "a", "mapping"]])
    with pytest.raises(TypeError):
        run_analysis([{"agent_name": 5}])
    with pytest.raises(AttributeError):  # read before the file is looked up
        run_analysis([{"agent_name": "Usage Agent", "description": 5}])
    with pytest.raises(TypeError):
        run_analysis([{"agent_name": "Escalation Agent", "description": b"humano"}])
    with pytest.raises(TypeError):
        run_analysis([triage("", messages=[{"role": "user", "content": [{"type": "text", "text": 5}]}])])


@pytest.mark.parametrize(
    "text, min_len, expected",
    [
        ("", 2, []),
        ("  Não   QUE para Ação-2ª  ", 2, ["não", "ação"]),
        ("a bb ccc", 3, ["ccc"]),
        ("a bb ccc", 2.9, ["bb", "ccc"]),
        ("dos das uma por na com nao vou vou", 1, ["vou", "vou"]),
        ("ÀÉÎÕÚ ü Û ÿ", 1, ["àéîõú"]),  # à..ú inclusive, nothing beyond
    ],
)
def test_extract_words(text, min_len, expected):
    assert _extract_words(text, min_len) == expected


def test_extract_words_arguments():
    assert _extract_words(text="ab") == ["ab"]
    with pytest.raises(TypeError):
        _extract_words(None)
    with pytest.raises(TypeError):
        _extract_words("ab", "2")


@pytest.mark.parametrize(
    "record, expected",
    [
        ({"messages": [user("a"), {"role": "assistant", "content": "b"}]}, "a"),
        ({"messages": [], "message": "solto"}, "solto"),
        ({"messages": "texto"}, "texto"),
        ({"messages": [user("antes"), user([{"type": "image"}, {"type": "text", "text": "parte"}])]}, "parte"),
        ({"messages": [user("antes"), user([{"type": "image"}])]}, ""),
        ({"messages": [user("antes"), user(None)]}, ""),
        ({"messages": [user("x"), "skip", 3, {"role": "assistant"}]}, "x"),
        ({"messages": [user([{"type": "text", "text": ""}, {"type": "text", "text": "second"}])]}, ""),
        ({}, ""),
    ],
)
def test_last_user_message(record, expected):
    assert _last_user_message(record) == expected


def test_last_user_message_wants_a_mapping():
    with pytest.raises(TypeError):
        _last_user_message(["messages"])
