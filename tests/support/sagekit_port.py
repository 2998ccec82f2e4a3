"""A line-by-line Python port of the personal-data sweep and the intent classifier, with the
same `re` patterns (read from the native module so the two cannot drift apart).

Used as the reference in differential tests and as the baseline in bench/bench_sagekit.py. It
knows nothing of protocol numbers: compare on texts that hold none.
"""

from __future__ import annotations

import re

from corvexa.guardrails import sagekit

PII_PATTERNS = {kind: re.compile(p.pattern, p.flags) for kind, p in sagekit._PII_PATTERNS.items()}


def luhn(s: str) -> bool:
    digits = [int(c) for c in re.sub(r"\D", "", s)]
    if len(digits) < 13 or len(digits) > 19:
        return False
    parity = len(digits) % 2
    total = 0
    for i, d in enumerate(digits[:-1]):
        if i % 2 == parity:
            d *= 2
            if d > 9:
                d -= 9
        total += d
    return (total + digits[-1]) % 10 == 0


def detect(text: str) -> tuple[list[tuple[str, tuple[int, int], str]], str]:
    hits = []
    seen_spans: set[tuple[int, int]] = set()
    for kind, pattern in PII_PATTERNS.items():
        for m in pattern.finditer(text):
            span = (m.start(), m.end())
            if span in seen_spans:
                continue
            matched = m.group(0)
            if kind == "credit_card" and not luhn(matched):
                continue
            if kind == "phone_br" and any(s <= span[0] and e >= span[1] for s, e in seen_spans):
                continue
            hits.append((kind, span, matched[:32].strip()))
            seen_spans.add(span)
    summary = ", ".join(f"{kind}={sample!r}" for kind, _, sample in hits) if hits else "no PII"
    return hits, summary


FAMILIES = (
    sagekit._HUMAN_HANDOFF_PATTERNS,
    sagekit._IN_SCOPE_HINTS,
    sagekit._COURTESY_HINTS,
    sagekit._OFF_TOPIC_HINTS,
)


def classify(text: str, history_text: str = "") -> str:
    lower = text.lower()
    handoff = any(re.search(p, lower, re.IGNORECASE) for p in FAMILIES[0])
    in_scope_hint = any(re.search(p, lower, re.IGNORECASE) for p in FAMILIES[1])
    courtesy = any(re.search(p, lower, re.IGNORECASE) for p in FAMILIES[2])
    off_topic = any(re.search(p, lower, re.IGNORECASE) for p in FAMILIES[3])
    if handoff and in_scope_hint:
        return "mixed_in_scope_and_handoff"
    if handoff:
        return "escalate_human"
    if off_topic and not in_scope_hint:
        return "off_topic"
    if in_scope_hint or courtesy:
        return "in_scope"
    return "ambiguous"
