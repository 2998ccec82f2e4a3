"""Numbers in answers and sources: canonical values, numeric tokens, magnitude claims."""

import math
import random

import pytest

from corvexa.verification import confidence, plausibility
from corvexa.verification.confidence import canonical_number, canonical_numbers_in, is_tiny_prose_int
from corvexa.verification.plausibility import extract_magnitude_claims

NBSP = "\u00a0"

CANONICAL = [
    ("1.234,56", "1234.56"), ("1,234.56", "1234.56"), ("1.000,00", "1000"), ("1.234", "1234"),
    ("12.345", "12345"), ("1234.567", "1234.567"), ("1.5", "1.5"), ("10.10", "10.1"),
    ("1.234.567", "1234567"), ("1.2.3", "1.2.3"), ("1,5", "1.5"), ("1,50", "1.5"), ("10,0", "10"),
    ("1,234", "1234"), ("1,2345", "12345"), ("1,2,3", "1.2.3"), ("-1.234,5%", "-1234.5"), ("+10", "10"),
    (" - 5 % ", "-5"), ("12 345", "12345"), ("-0,0", "-0"), ("--5", "--5"), ("5,", "5"), ("5.", "5"),
    (".0", ""), ("abc", ""), ("", ""), ("%", ""), ("-", ""), ("1.2.0", "1.2"), ("100", "100"),
    (f"5{NBSP}%", f"5{NBSP}"),
    # a separator that ends the number belongs to the sentence
    ("1.234.", "1234"), ("1,5.", "1.5"), ("7.,", "7"),
    # no one groups thousands after a lone zero
    ("0.500", "0.5"), ("0.5", "0.5"),
]


@pytest.mark.parametrize("token, expected", CANONICAL)
def test_canonical_number(token, expected):
    assert canonical_number(token) == expected


@pytest.mark.parametrize(
    "text, expected",
    [
        ("Custou R$ 1.234,56 em 2024-05-10.", {"1234.56", "2024", "-05", "-10"}),
        ("O índice foi 1,5.", {"1.5"}),
        ("Cresceu 12% e depois +3,5 %", {"12", "3.5"}),
        ("O total foi 1.234.", {"1234"}),
        ("sem números", set()),
        ("١٢٣ e ٤,٥", {"١٢٣", "٤.٥"}),  # any Unicode decimal digit
    ],
)
def test_canonical_numbers_in(text, expected):
    assert canonical_numbers_in(text) == expected


@pytest.mark.parametrize(
    "token, expected",
    [("7", True), (" 42 ", True), ("00", True), ("²", True), ("100", False), ("-1", False), ("4.5", False),
     ("1%", False), ("", False), (" ", False)],
)
def test_is_tiny_prose_int(token, expected):
    assert is_tiny_prose_int(token) is expected


@pytest.mark.parametrize(
    "fn", [canonical_number, canonical_numbers_in, is_tiny_prose_int, extract_magnitude_claims,
           plausibility._normalize_text])
@pytest.mark.parametrize("bad", [None, 5, b"1", type("Sub", (str,), {})("1")])
def test_text_arguments_refuse_other_types(fn, bad):
    with pytest.raises(TypeError):
        fn(bad)


# ---------------------------------------------------------------- magnitude claims

CLAIMS = [
    ("O faturamento foi de 1,17 bilhão", [1170000000.0]),
    ("1,5 mi", [1500000.0]), ("2.5 bi", [2500000000.0]), ("1.234 mil", [1234000.0]),
    ("1.234,5 mi", [1234500000.0]), ("1,500 mi", [1500000000.0]), ("0,5 bilhão", [500000000.0]),
    ("2.50 bi", [2500000000.0]), ("0.500 mi", [500000.0]),
    ("10 Milhões", [10000000.0]), ("10 MILHOES", [10000000.0]), ("１０ mi", [10000000.0]), (f"10{NBSP}mi", [10000000.0]),
    ("5mil", [5000.0]), ("5\nmil", [5000.0]), ("7 bi e 8 mi", [7000000000.0, 8000000.0]),
    ("3 mi e 3 mi", [3000000.0, 3000000.0]), ("10 milhares", []), ("12 mi2", []), ("3 bis", []), ("1234", []),
    ("-5 mi", [5000000.0]), ("1.5.6 mi", [5600000.0]), ("abc12 mil", [12000.0]), ("1 234 mil", [234000.0]),
    ("R$ 3 bi.", [3000000000.0]), ("2 milhões e meio", [2000000.0]), ("3 bı", []), ("", []),
    ("12345.678.901 mi", [345678901000000.0]), ("9" * 400 + " bi", []),
]


@pytest.mark.parametrize("text, expected", CLAIMS)
def test_extract_magnitude_claims(text, expected):
    assert extract_magnitude_claims(text) == expected


# ---------------------------------------------------------------- the scanners find what `re` finds


def _python_numbers_in(text):
    found = set()
    for m in confidence._CANON_NUM_RE.finditer(text):
        value = canonical_number(m.group(0))
        if value:
            found.add(value)
    return found


def _python_claims(text):
    claims = []
    for m in plausibility._MAGNITUDE_RE.finditer(plausibility._normalize_text(text)):
        factor = plausibility._MAG_MULT.get(plausibility._normalize_text(m.group(2)))
        value = canonical_number(m.group(1))
        if factor is None or not value:
            continue
        claim = float(value) * factor
        if math.isfinite(claim):
            claims.append(claim)
    return claims


ALPHABET = list("0123456789..,,  +-%mmiilbhaoesx_\n") + ["ão", "ões", "ı", NBSP, "٣", "mil", " bi", " mi"]


@pytest.mark.parametrize("seed", range(4))
def test_native_scanners_agree_with_the_regular_expressions(seed):
    rng = random.Random(seed)
    for _ in range(1500):
        text = "".join(rng.choice(ALPHABET) for _ in range(rng.randint(0, 40)))
        assert canonical_numbers_in(text) == _python_numbers_in(text), text
        assert extract_magnitude_claims(text) == _python_claims(text), text
