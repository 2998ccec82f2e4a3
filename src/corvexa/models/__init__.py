"""Data models of the agent network: agent outputs and exchanged payloads."""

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
    "FlowOutput",
    "FlowTopic",
    "GuardrailValidationOutput",
    "InterviewOutput",
    "KnowledgeToolResult",
]
