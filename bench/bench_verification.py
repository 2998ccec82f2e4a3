"""Number scanning of the verification signals vs line-by-line Python ports on `re` (goal: ratio <= 1.0,
linear growth where the port is not).

Run by hand: python bench/bench_verification.py
"""

import re
import time
import unicodedata

from corvexa.verification.confidence import canonical_numbers_in
from corvexa.verification.plausibility import extract_magnitude_claims

_CANON_NUM_RE = re.compile(r"[+-]?\d[\d.,]*\s?%?")
_MAGNITUDE_RE = re.compile(
    r"(\d{1,3}(?:\.\d{3})*(?:,\d+)?|\d+(?:[.,]\d+)?)\s*(bilhoes|bilhao|milhoes|milhao|bi|mi|mil)\b", re.IGNORECASE)
_MAG_MULT = {"mil": 1e3, "mi": 1e6, "milhao": 1e6, "milhoes": 1e6, "bi": 1e9, "bilhao": 1e9, "bilhoes": 1e9}


def py_canonical_number(token):
    t = token.strip().replace(" ", "")
    if t.endswith("%"):
        t = t[:-1]
    sign = ""
    if t.startswith("-"):
        sign, t = "-", t[1:]
    elif t.startswith("+"):
        t = t[1:]
    t = t.rstrip(".,")
    if not t or not any(c.isdigit() for c in t):
        return ""
    has_comma, has_dot = "," in t, "." in t
    if has_comma and has_dot:
        if t.rfind(",") > t.rfind("."):
            t = t.replace(".", "").replace(",", ".")
        else:
            t = t.replace(",", "")
    elif has_comma:
        t = t.replace(",", ".") if len(t) - t.rfind(",") - 1 in (1, 2) else t.replace(",", "")
    elif has_dot:
        groups = t.split(".")
        if len(groups) >= 3:
            if all(len(g) == 3 for g in groups[1:]):
                t = t.replace(".", "")
        elif len(groups[1]) == 3 and 1 <= len(groups[0]) <= 3 and groups[0] != "0":
            t = t.replace(".", "")
    if "." in t:
        t = t.rstrip("0").rstrip(".")
    return sign + t if t else ""


def py_canonical_numbers_in(text):
    out = set()
    for m in _CANON_NUM_RE.finditer(text):
        v = py_canonical_number(m.group(0))
        if v:
            out.add(v)
    return out


def py_normalize(text):
    return "".join(c for c in unicodedata.normalize("NFKD", text) if not unicodedata.combining(c)).lower()


def py_extract_magnitude_claims(text):
    claims = []
    for m in _MAGNITUDE_RE.finditer(py_normalize(text)):
        factor = _MAG_MULT.get(py_normalize(m.group(2)))
        value = py_canonical_number(m.group(1))
        if factor is None or not value:
            continue
        try:
            claim = float(value) * factor
        except (ValueError, OverflowError):
            continue
        if claim != float("inf"):
            claims.append(claim)
    return claims


SENTENCE = ("A receita da São Paulo Ltda. foi de R$ 1.234,56 mi em 2024, alta de 12,5% sobre os 1,17 bilhão "
            "do ano anterior; o índice caiu para 0,75 e o prazo é de 13 semanas. ")


def texts():
    for size in (1_000, 10_000, 100_000, 1_000_000):
        yield f"prose {size // 1000} KB", (SENTENCE * (size // len(SENTENCE) + 1))[:size]
    for size in (1_000, 2_000, 4_000):  # the port grows quadratically here
        yield f"digit run {size}", "1" * size + " x"
        yield f"dotted run {size}", "1." * (size // 2) + " mil"


def timed(fn, text, rounds):
    start = time.perf_counter()
    for _ in range(rounds):
        fn(text)
    return (time.perf_counter() - start) / rounds


def main():
    pairs = [("canonical_numbers_in", canonical_numbers_in, py_canonical_numbers_in),
             ("extract_magnitude_claims", extract_magnitude_claims, py_extract_magnitude_claims)]
    for label, text in texts():
        rounds = max(1, 200_000 // len(text)) if label.startswith("prose") else 1
        for name, native, port in pairs:
            assert native(text) == port(text), (name, label)
            n = p = 0.0
            for i in range(6):  # alternate the order
                if i % 2:
                    n += timed(native, text, rounds)
                    p += timed(port, text, rounds)
                else:
                    p += timed(port, text, rounds)
                    n += timed(native, text, rounds)
            print(f"{name:26} {label:18} native {n / 6 * 1e3:9.3f} ms  port {p / 6 * 1e3:9.3f} ms  ratio {n / p:5.2f}")


if __name__ == "__main__":
    main()
