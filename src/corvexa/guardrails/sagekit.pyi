# hand-written: records, literal types and tools made at import
import re
from dataclasses import dataclass
from typing import Literal

from agents import FunctionTool

__all__ = ["Intent", "PIIHit", "PIIKind", "PIIReport", "_classify", "_detect", "classify_intent", "detect_pii"]

PIIKind = Literal["cpf", "rg", "cnpj", "credit_card", "email", "phone_br", "cep", "cid_diagnosis", "minor_data"]
Intent = Literal["in_scope", "escalate_human", "off_topic", "attack", "ambiguous", "mixed_in_scope_and_handoff"]

_PII_PATTERNS: dict[str, re.Pattern[str]]
_HUMAN_HANDOFF_PATTERNS: list[str]
_IN_SCOPE_HINTS: list[str]
_COURTESY_HINTS: list[str]
_OFF_TOPIC_HINTS: list[str]

@dataclass(frozen=True)
class PIIHit:
    kind: PIIKind
    span: tuple[int, int]
    sample: str

@dataclass(frozen=True)
class PIIReport:
    found: bool
    hits: list[PIIHit] = ...
    summary: str = ""

def _luhn(s: str) -> bool: ...
def _detect(text: str) -> PIIReport: ...
def _classify(text: str, history_text: str = "") -> str: ...

detect_pii: FunctionTool
classify_intent: FunctionTool
