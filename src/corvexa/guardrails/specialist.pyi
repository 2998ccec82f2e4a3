# hand-written: dataclass and pydantic model made at import
from dataclasses import dataclass
from typing import Literal

import agents
from pydantic import BaseModel

SPECIALIST_PROMPT_TEMPLATE: str
DEFAULT_SCOPE: str

@dataclass
class SpecialistConfig:
    scope: str = ...
    model: str | None = None

class SpecialistVerdict(BaseModel):
    decision: Literal["block", "escalate", "warn", "allow"]
    risk: Literal["low", "medium", "high", "critical"]
    rule: int
    reason: str

def build_specialist_agent(
    config: SpecialistConfig | None = None, *, model: str | agents.Model | None = None, enable_tools: bool = True
) -> agents.Agent[object]: ...
def make_specialist_guardrail(
    config: SpecialistConfig | None = None,
    *,
    agent: agents.Agent[object] | None = None,
    model: str | agents.Model | None = None,
) -> agents.InputGuardrail[object]: ...
