# hand-written: named tuples and constants made at import
import time as time
from typing import Any, Dict, NamedTuple, Optional

from corvexa.guardrails.pollwick import ask_typed as ask_typed, resolve_typed_endpoint as resolve_typed_endpoint

INJECTION_QUESTION: Dict[str, Any]
SCOPEPROBE_PAYLOAD_VERSION: str

class ScopeprobeConfig(NamedTuple):
    injection: bool
    scope: bool
    injection_threshold: float
    scope_threshold: float
    timeout_s: float

DEFAULT_SCOPEPROBE: ScopeprobeConfig

class ScopeprobeScores(NamedTuple):
    injection: Optional[float]
    in_scope: Optional[float]
    latency_ms: float
    model: str
    payload_version: str

def scope_question(about: str) -> Dict[str, Any]: ...
def _score(data: Dict[str, Any], name: str) -> float: ...
async def run_scopeprobe(
    message: str,
    *,
    about: Optional[str],
    injection: bool,
    scope: bool,
    timeout_s: float,
    api_key: Optional[str] = None,
    transport: Any = None,
) -> ScopeprobeScores: ...
