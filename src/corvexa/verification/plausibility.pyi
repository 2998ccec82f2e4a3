# hand-written: PlausibilityFinding is a dataclass made at import
"""
Magnitude plausibility check: flags answers whose largest magnitude claim (a number followed by mil, mi, milhão/milhões, bi, bilhão/bilhões) exceeds the most generous ceiling among the entities the answer mentions.
"""

import re
from collections.abc import Callable, Iterable, Mapping
from dataclasses import dataclass

from corvexa.verification.confidence import canonical_number as canonical_number

_MAGNITUDE_RE: re.Pattern[str]
_MAG_MULT: dict[str, float]

@dataclass(frozen=True)
class PlausibilityFinding:
    """Result of a plausibility violation."""

    entity: str
    claimed: float
    ceiling: float

def _normalize_text(text: str) -> str:
    """Lowercase + strip accents (NFKD decomposition)."""

def extract_magnitude_claims(text: str) -> list[float]:
    """
    Magnitude-qualified numbers of the text, scaled to units, in order of appearance. Plain numbers without a magnitude word are ignored (their scale is ambiguous); matching is accent-insensitive; the number itself is read by canonical_number.
    """

def check_plausibility(
    response_text: str,
    *,
    value_ceilings: Iterable[tuple[str, float]] | Mapping[str, float] | None,
    bounds_provider: Callable[[str], float | None] | None = None,
    margin: float,
) -> PlausibilityFinding | None:
    """
    None (pass) or a PlausibilityFinding (fail). Entity keys match case- and accent-insensitively as whole words of the normalised response; a bounds provider's value for a matched key takes precedence over the pair's ceiling (its errors are ignored); no claim, no matching key or no pairs pass; among matching keys the largest ceiling applies (the first on ties); the response fails when its largest claim exceeds that ceiling times the margin. A mapping of ceilings is read as its items.
    """
