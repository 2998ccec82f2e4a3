"""Portuguese instructions of the agents."""

from ._getters import get_farewell_prompt, get_triage_prompt
from .answer import AnswerPromptBuilder, get_answer_prompt
from .escalation import (
    EscalationPromptBuilder,
    format_escalation_channels,
    format_escalation_triggers,
    get_escalation_prompt,
)
from .confirmation import ConfirmationPromptBuilder, get_confirmation_prompt
from .feedback import FeedbackPromptBuilder, get_feedback_prompt
from .flow import FlowPromptBuilder, get_flow_prompt
from .interview import InterviewPromptBuilder, get_interview_prompt
from .knowledge import get_knowledge_prompt
from .onboarding import OnboardingField, OnboardingPromptBuilder, get_onboarding_prompt
from .scheduling import SchedulingPromptBuilder, get_scheduling_prompt
from .usage import get_usage_prompt

__all__ = [
    "AnswerPromptBuilder",
    "ConfirmationPromptBuilder",
    "EscalationPromptBuilder",
    "FeedbackPromptBuilder",
    "FlowPromptBuilder",
    "InterviewPromptBuilder",
    "OnboardingField",
    "OnboardingPromptBuilder",
    "SchedulingPromptBuilder",
    "get_answer_prompt",
    "get_confirmation_prompt",
    "get_escalation_prompt",
    "format_escalation_channels",
    "format_escalation_triggers",
    "get_farewell_prompt",
    "get_feedback_prompt",
    "get_flow_prompt",
    "get_interview_prompt",
    "get_knowledge_prompt",
    "get_onboarding_prompt",
    "get_scheduling_prompt",
    "get_triage_prompt",
    "get_usage_prompt",
]
