# hand-written: pydantic model and typing aliases made at import
"""Typed signals that sub-agents emit in multi-agent calls."""

from typing import Any, Dict, Literal, Mapping, Tuple, Type, Union

from pydantic import BaseModel

VerdictLiteral = Literal["approve", "reject", "neutral", "escalate"]

class AgentSignal(BaseModel):
    agent_name: str
    verdict: VerdictLiteral
    confidence: int
    reasoning: str
    metadata: Dict[str, Any] = ...

FieldSpec = Union[Type[Any], Tuple[Type[Any], Any]]

def signal_subclass(name: str, extra_fields: Mapping[str, FieldSpec]) -> type[AgentSignal]: ...
