# hand-written: named tuples and constants made at import
from typing import Any, Dict, NamedTuple, Optional, Tuple

CHOICE_QUESTION: Dict[str, Any]
DECISION_BY_OPTION: Dict[str, str]
PAYLOAD_VERSION: str
STATE_FORMAT: Dict[str, str]

DOZIVIRE_ENDPOINT: str
TYPED_MODEL: str
TYPED_ENDPOINT_ENV: str
TYPED_MODEL_ENV: str
TYPED_API_KEY_ENV: str
TYPED_DIALECT_ENV: str
TYPED_DIALECTS: Tuple[str, ...]
_QUESTION: str

class TypedEndpoint(NamedTuple):
    url: str
    model: str
    api_key: str

class PollwickVerdict(NamedTuple):
    decision: str
    category: str
    confidence: float
    probabilities: Dict[str, float]
    payload_version: str
    model: str

def _env(name: str) -> str: ...
def resolve_typed_endpoint(*, api_key: Optional[str] = None, model: Optional[str] = None) -> TypedEndpoint: ...
def typed_dialect() -> str: ...
def _questions_to_openai(questions: Dict[str, Any]) -> list[Dict[str, Any]]: ...
def _answers_from_openai(answers: list[Any]) -> Dict[Any, Dict[str, Any]]: ...
async def ask_typed(
    endpoint: TypedEndpoint, state: str, questions: Dict[str, Any], *, timeout_s: float, transport: Any = None
) -> Any: ...
def build_state(message: str, history: list[Dict[str, Any]], scope: str) -> str: ...
async def run_pollwick_guardrail(
    message: str,
    *,
    history: Optional[list[Dict[str, Any]]] = None,
    scope: Optional[str] = None,
    api_key: Optional[str] = None,
    model: Optional[str] = None,
    timeout_s: float = 10.0,
    transport: Any = None,
) -> PollwickVerdict: ...
