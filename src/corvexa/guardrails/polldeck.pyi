# hand-written: named tuple, patterns and constants made at import
import re
from typing import Any, Dict, NamedTuple, Tuple

SPECIALIST_PROMPT_TEMPLATE: str

class PolicyRule(NamedTuple):
    number: int
    text: str
    decision: str

CHOICE_INSTRUCTIONS: str
_SECTION: re.Pattern[str]
_RULE_START: re.Pattern[str]
_DECISION: re.Pattern[str]
STATE_FORMAT: Dict[str, str]
RULES: Tuple[PolicyRule, ...]
CHOICE_QUESTION: Dict[str, Any]
PAYLOAD_VERSION: str
DECISION_BY_OPTION: Dict[str, str]

def policy_rules(prompt: str = ...) -> Tuple[PolicyRule, ...]: ...
def build_choice_question(rules: Tuple[PolicyRule, ...]) -> Dict[str, Any]: ...
def payload_version(question: Dict[str, Any], state_format: Dict[str, str] = ...) -> str: ...
def assert_payload_covers_policy(question: Dict[str, Any], rules: Tuple[PolicyRule, ...]) -> None: ...
