"""
Flow, interview, answer, confirmation, scheduling and onboarding agent factories.
"""

from typing import Any, TypeAlias

import agents
from agents import Agent

from corvexa.agents.slotwork import (
    disabled_action_labels as disabled_action_labels,
    filter_slotwork as filter_slotwork
)
from corvexa.prompts.answer import (
    get_answer_prompt as get_answer_prompt
)
from corvexa.prompts.confirmation import (
    get_confirmation_prompt as get_confirmation_prompt
)
from corvexa.prompts.flow import get_flow_prompt as get_flow_prompt
from corvexa.prompts.interview import (
    get_interview_prompt as get_interview_prompt
)
import corvexa.prompts.onboarding
from corvexa.prompts.onboarding import (
    get_onboarding_prompt as get_onboarding_prompt
)
from corvexa.prompts.scheduling import (
    get_scheduling_prompt as get_scheduling_prompt
)


AgentT: TypeAlias = Agent

FlowAgent: TypeAlias = Agent

InterviewAgent: TypeAlias = Agent

AnswerAgent: TypeAlias = Agent

ConfirmationAgent: TypeAlias = Agent

SchedulingAgent: TypeAlias = Agent

OnboardingAgent: TypeAlias = Agent

def create_flow_agent(*, flow_template: str = '', flow_keywords: str = '', tools: list[Any] | None = None, guardrails: list[Any] | None = None, style_instructions: str = '', single_reply: bool = False, model: str | agents.Model | None = None) -> agents.Agent:
    """
    The flow agent: the flow prompt for the client's topic list and routing keywords.
    """

def create_interview_agent(*, interview_template: str = '', interview_questions: str = '', tools: list[Any] | None = None, guardrails: list[Any] | None = None, style_instructions: str = '', single_reply: bool = False, model: str | agents.Model | None = None) -> agents.Agent:
    """
    The interview agent: the interview prompt for the client's topic list and questions.
    """

def create_answer_agent(*, answer_template: str = '', context_defaults_values: dict[str, Any] | None = None, context_defaults_announce_template: str | None = None, tools: list[Any] | None = None, guardrails: list[Any] | None = None, style_instructions: str = '', single_reply: bool = False, model: str | agents.Model | None = None) -> agents.Agent:
    """
    The answer agent: the answer prompt for the client's answer template and context defaults.
    """

def create_confirmation_agent(*, confirmation_about: str = '', confirmation_template: str = '', confirmation_format: str = '', tools: list[Any] | None = None, guardrails: list[Any] | None = None, style_instructions: str = '', single_reply: bool = False, model: str | agents.Model | None = None) -> agents.Agent:
    """
    The confirmation agent: the confirmation prompt for the client's scope, template and format.
    """

def create_scheduling_agent(*, scheduling_about: str = '', scheduling_template: str = '', scheduling_format: str = '', tools: list[Any] | None = None, guardrails: list[Any] | None = None, style_instructions: str = '', single_reply: bool = False, model: str | agents.Model | None = None, allow_create: bool = True, allow_reschedule: bool = True, allow_cancel: bool = True, locations: list[Any] | None = None) -> agents.Agent:
    """
    The scheduling agent: the stub scheduling tools (or the given tools) without the disabled write actions, and the scheduling prompt naming the same disabled actions and the locations.
    """

def create_onboarding_agent(*, required_fields: list[corvexa.prompts.onboarding.OnboardingField] | None = None, tools: list[Any] | None = None, guardrails: list[Any] | None = None, style_instructions: str = '', single_reply: bool = False, model: str | agents.Model | None = None) -> agents.Agent:
    """
    The onboarding agent: the onboarding prompt asking for the required fields in their order.
    """
