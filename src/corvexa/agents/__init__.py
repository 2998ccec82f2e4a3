"""Agent factories of the conversation network and the scheduling tools."""

from ._factory import AgentT
from .escalation import EscalationAgent, create_escalation_agent, make_escalation_tools
from .farewell import FarewellAgent, create_farewell_agent
from .feedback import FeedbackAgent, configure_feedback_storage, create_feedback_agent, make_feedback_tools
from .knowledge import KnowledgeAgent, create_knowledge_agent
from .specialists import (
    AnswerAgent,
    ConfirmationAgent,
    FlowAgent,
    InterviewAgent,
    OnboardingAgent,
    SchedulingAgent,
    create_answer_agent,
    create_confirmation_agent,
    create_flow_agent,
    create_interview_agent,
    create_onboarding_agent,
    create_scheduling_agent,
)
from .triage import TriageAgent, create_triage_agent
from .usage import UsageAgent, create_usage_agent

__all__ = [
    "AgentT",
    "AnswerAgent",
    "ConfirmationAgent",
    "EscalationAgent",
    "FarewellAgent",
    "FeedbackAgent",
    "FlowAgent",
    "InterviewAgent",
    "KnowledgeAgent",
    "OnboardingAgent",
    "SchedulingAgent",
    "TriageAgent",
    "UsageAgent",
    "configure_feedback_storage",
    "create_answer_agent",
    "create_confirmation_agent",
    "create_escalation_agent",
    "create_farewell_agent",
    "create_feedback_agent",
    "create_flow_agent",
    "create_interview_agent",
    "create_knowledge_agent",
    "create_onboarding_agent",
    "create_scheduling_agent",
    "create_triage_agent",
    "create_usage_agent",
    "make_escalation_tools",
    "make_feedback_tools",
]
