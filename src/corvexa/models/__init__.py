"""Data models of the agent network: agent outputs and exchanged payloads."""

from .context import ContextNote, UserContext
from .outputs import (
    AnswerOutput,
    FlowOutput,
    FlowTopic,
    GuardrailValidationOutput,
    InterviewOutput,
    KnowledgeToolResult,
)

__all__ = [
    "AnswerOutput",
    "ContextNote",
    "FlowOutput",
    "FlowTopic",
    "GuardrailValidationOutput",
    "InterviewOutput",
    "KnowledgeToolResult",
    "UserContext",
]
