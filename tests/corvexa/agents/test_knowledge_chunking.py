import random

import pytest

from corvexa.agents import knowledge
from tests.support.knowledge import chunk_text_port


@pytest.mark.parametrize(
    "text, size, expected",
    [
        ("", 10, []),
        (" \n\t\n  ", 10, []),
        ("a" * 10, 10, ["a" * 10]),
        ("a" * 11, 10, ["a" * 10, "a"]),
        ("Aa. Bb. Cc.\n\nD" + "d" * 23, 10, ["Aa. Bb.", "Cc.", "D" + "d" * 9, "d" * 10, "d" * 4]),
        ("Um. Dois!\nTres?  Quatro", 12, ["Um. Dois!", "Tres? Quatro"]),
        ("Aaaa. " + "b" * 25 + " c. Dd.", 10, ["Aaaa.", "b" * 10, "b" * 10, "bbbbb c.", "Dd."]),
        ("Ab.\r\n\r\nCd.", 10, ["Ab.", "Cd."]),
        ("linha um\nlinha dois", 100, ["linha um\nlinha dois"]),
        ("A.\n\nB.\n  \t\n\n\nC.", 100, ["A.", "B.", "C."]),
        # a no-break space is white space; 3.14 holds no sentence break
        ("Pi\u00a0é 3.14 ok. Fim\u2003agora.", 15, ["Pi\u00a0é 3.14 ok.", "Fim\u2003agora."]),
    ],
)
def test_chunks(text, size, expected):
    assert knowledge._chunk_text(text, size) == expected
    assert chunk_text_port(text, size) == expected


def test_matches_the_reference_on_random_texts():
    rng = random.Random(7)
    alphabet = ["a", "b", "é", "😀", "\ud800", " ", "  ", "\n", "\n\n", "\t", "\r", "\u00a0", ".", "!", "?", "x."]
    for _ in range(400):
        text = "".join(rng.choice(alphabet) for _ in range(rng.randint(0, 120)))
        size = rng.randint(1, 25)
        got = knowledge._chunk_text(text, size)
        assert got == chunk_text_port(text, size), (text, size)
        assert all(0 < len(c) <= size for c in got)


def test_default_and_number_conversions():
    assert knowledge.DEFAULT_CHUNK_SIZE == 1000
    assert knowledge._chunk_text("a" * 1001) == ["a" * 1000, "a"]
    assert knowledge._chunk_text("a" * 5, 2.9) == ["aa", "aa", "a"]


@pytest.mark.parametrize("size", [0, -1, 0.5])
def test_chunk_size_below_one_is_refused(size):
    with pytest.raises(ValueError, match="chunk_size"):
        knowledge._chunk_text("abc", size)


@pytest.mark.parametrize("text, size", [(b"abc", 10), (None, 10), ("abc", "10"), ("abc", None)])
def test_wrong_types(text, size):
    with pytest.raises(TypeError):
        knowledge._chunk_text(text, size)
