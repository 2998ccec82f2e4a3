"""What every prompt getter shares: configured text passes through as Python text, and module
constants are read at each call."""

import pytest

from corvexa.prompts import (
    answer,
    confirmation,
    feedback,
    flow,
    get_farewell_prompt,
    get_triage_prompt,
    interview,
    onboarding,
    scheduling,
)
from corvexa.prompts.usage import get_usage_prompt

LONE = "a\ud800b"  # a lone surrogate: valid Python text that has no UTF-8 form

CALLS = [
    pytest.param(lambda t: get_triage_prompt(t), id="triage"),
    pytest.param(lambda t: get_farewell_prompt(t), id="farewell"),
    pytest.param(lambda t: get_usage_prompt(faq_text=t), id="usage-faq"),
    pytest.param(lambda t: get_usage_prompt(description=t), id="usage-description"),
    pytest.param(lambda t: flow.get_flow_prompt(t, t), id="flow"),
    pytest.param(lambda t: interview.get_interview_prompt(t, t), id="interview"),
    pytest.param(lambda t: answer.get_answer_prompt(t, {t: 1}, t), id="answer"),
    pytest.param(lambda t: confirmation.get_confirmation_prompt(t, t, t), id="confirmation"),
    pytest.param(lambda t: feedback.get_feedback_prompt([t], t, t, t), id="feedback"),
    pytest.param(
        lambda t: scheduling.get_scheduling_prompt(t, t, t, [t], [{"name": t}, {"city": t}]), id="scheduling"
    ),
    pytest.param(
        lambda t: onboarding.get_onboarding_prompt([onboarding.OnboardingField(t, t)] * 2), id="onboarding"
    ),
    pytest.param(lambda t: flow.FlowPromptBuilder(t, t).build(), id="flow-record"),
]


@pytest.mark.parametrize("call", CALLS)
def test_configured_text_passes_through_unencoded(call):
    text = call(LONE)
    assert LONE in text
    # the rest of the prompt is the same as with plain text in its place
    assert text.replace(LONE, "x") == call("x")


@pytest.mark.parametrize("call", CALLS)
def test_wide_characters_keep_their_place(call):
    wide = "𝄞 ção"
    assert wide in call(wide)


def test_a_rebound_constant_must_stay_text(monkeypatch):
    monkeypatch.setattr(flow, "FLOW_REVIEW", 3)
    with pytest.raises(TypeError, match="^FLOW_REVIEW must be str, not int$"):
        flow.get_flow_prompt()
    monkeypatch.setattr(confirmation, "DEFAULT_CONFIRMATION_ABOUT", None)
    with pytest.raises(TypeError, match="^DEFAULT_CONFIRMATION_ABOUT must be str, not NoneType$"):
        confirmation.get_confirmation_prompt()
    assert confirmation.get_confirmation_prompt("escopo").count("escopo") == 2  # no default needed


def test_a_removed_constant_is_an_attribute_error(monkeypatch):
    monkeypatch.delattr(interview, "INTERVIEW_OUTPUT")
    with pytest.raises(AttributeError, match="INTERVIEW_OUTPUT"):
        interview.get_interview_prompt()


def test_a_text_subclass_constant_is_read_as_its_text(monkeypatch):
    class Marked(str):
        pass

    monkeypatch.setattr(flow, "FLOW_INTRO", Marked("\nintro\n"))
    text = flow.get_flow_prompt()
    assert type(text) is str and text.startswith("\nintro\n\n")
