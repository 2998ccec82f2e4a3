# hand-written: the wrapper classes are made at import; the functions keep their documented types
"""
Token log-probability functions for the groundedness verifier: pure extractors plus a duck-typed client wrapper. The agent SDK keeps only the output, usage and response id of a chat completion and drops each choice's log-probabilities, so the wrapper captures them at the client boundary.
"""

import re
from typing import Any

_CANON_NUM_RE: re.Pattern[str]
_P_TRUE_SYSTEM: str
_P_TRUE_USER: str


class LogprobCaptureClient:
    """
    Wraps an asynchronous OpenAI-compatible client and keeps the token log-probabilities of the latest chat completion made through it in `last_logprobs`; every other attribute is the wrapped client's.
    """

    _inner: Any
    _top_logprobs: int | None
    last_logprobs: list[Any] | None
    chat: _CaptureChat

    def __init__(self, inner: Any, *, top_logprobs: int | None = None) -> None: ...

    def __getattr__(self, name: str) -> Any: ...

class _CaptureChat:
    completions: _CaptureCompletions

class _CaptureCompletions:
    _owner: LogprobCaptureClient

    async def create(self, **kwargs: Any) -> Any: ...

def _field(entry: object, name: str) -> Any: ...

def canonical_number(token: str) -> str:
    """
    The canonical value text of one numeric token (Brazilian or US notation): optional '-', digits, '.' as the only decimal separator, no grouping, no trailing decimal zeros; '' when it holds no digit.
    """

def canonical_numbers_in(text: str) -> set[str]:
    """The set of canonical values of every numeric token of the text."""

def is_tiny_prose_int(token: str) -> bool:
    """
    True for a bare integer of one or two digits, the kind prose states without a source.
    """

def extract_label_confidences(entries: list[Any] | None, claims: list[dict[str, Any]]) -> list[float | None] | None:
    """
    For each claim, the probability of the first token of its label in the generated JSON; None where the label is not found, and None for the whole when an entry lacks its token or log-probability.
    """

def generation_min_logprob(entries: list[Any] | None) -> float | None:
    """The smallest token log-probability of a generation, or None."""

def harden_low_confidence_supported(claims: list[dict[str, Any]], confidences: list[float | None] | None, *, floor: float) -> bool:
    """
    Demotes 'Supported' claims whose label confidence is below the floor to 'Insufficient' (marking them lp_hardened); True when any claim changed.
    """

def flatten_context_text(value: object) -> str | None:
    """
    Text and None pass through; structured context becomes the text forms of its scalars joined by spaces.
    """

async def run_p_true_probe(*, client: Any, model: str, draft: str, timeout_s: float) -> float | None:
    """
    Asks the model, in one single-token call, whether every factual assertion of the draft is true; the probability of True normalised against False, or None when the answer carries no such signal.
    """
