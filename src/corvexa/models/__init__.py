"""Data models of the agent network: the user and access rules, the run context, agent outputs."""

from .access import AccessFilter, AccessFilterResolver, FilteredPromptSection, FilteredTool, UserContext
from .context import ContextNote
from .outputs import (
    AnswerOutput,
    FlowOutput,
    FlowTopic,
    GuardrailValidationOutput,
    InterviewOutput,
    KnowledgeToolResult,
)

__all__ = [
    "AccessFilter",
    "AccessFilterResolver",
    "AnswerOutput",
    "ContextNote",
    "FlowOutput",
    "FilteredPromptSection",
    "FilteredTool",
    "FlowTopic",
    "GuardrailValidationOutput",
    "InterviewOutput",
    "KnowledgeToolResult",
    "UserContext",
]
