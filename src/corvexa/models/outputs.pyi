# hand-written: pydantic models and an enum made at import
"""Output models for Corvexa agents."""

import enum
from typing import Any, Optional

from pydantic import BaseModel

class FlowTopic(str, enum.Enum):
    GENERIC = "generic"
    CUSTOM = "custom"
    def __new__(cls, value: str) -> FlowTopic: ...
    @classmethod
    def from_label(cls, label: str) -> FlowTopic: ...

class FlowOutput(BaseModel):
    topic: FlowTopic
    confidence: float = 0.0
    reasoning: str = ""

class InterviewOutput(BaseModel):
    topic: str
    questions_asked: list[str] = ...
    answers_collected: dict[Any, Any] = ...
    is_complete: bool = False
    missing_info: list[str] = ...

class KnowledgeToolResult(BaseModel):
    answer: str
    context: str
    sources: list[str] = ...
    confidence: float = 0.0

class GuardrailValidationOutput(BaseModel):
    is_in_scope: bool
    reasoning: str

class AnswerOutput(BaseModel):
    response: str
    sources_used: list[str] = ...
    follow_up_needed: bool = False
    follow_up_reason: Optional[str] = None
