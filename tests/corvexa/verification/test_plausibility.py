"""The magnitude plausibility check: the largest claim against the most generous applicable ceiling."""

import dataclasses

import pytest

from corvexa.verification.plausibility import PlausibilityFinding, check_plausibility

SP = "São Paulo tem 3 bilhões de habitantes"


def check(text, pairs, **kw):
    kw.setdefault("margin", 1.0)
    return check_plausibility(text, value_ceilings=pairs, **kw)


def test_finding_is_a_frozen_record():
    finding = check(SP, [("São Paulo", 12_400_000)])
    assert finding == PlausibilityFinding("sao paulo", 3_000_000_000.0, 12_400_000)
    assert type(finding.ceiling) is int  # as passed
    assert PlausibilityFinding.__doc__ == "Result of a plausibility violation."
    assert [f.name for f in dataclasses.fields(PlausibilityFinding)] == ["entity", "claimed", "ceiling"]
    with pytest.raises(dataclasses.FrozenInstanceError):
        finding.entity = "x"
    assert hash(finding) == hash(PlausibilityFinding("sao paulo", 3_000_000_000.0, 12_400_000))


@pytest.mark.parametrize(
    "text, pairs, margin, entity",
    [
        ("Sem valores aqui.", [("x",), 3], 1.0, None),  # no claim: pairs never read
        ("Paulo tem 3 mi", [("Paul", 1)], 1.0, None),
        ("sao paulo tem 3 mi", [("SÃO PAULO", 1)], 1.0, "sao paulo"),
        ("sao paulo tem 3 mi", [("sao  paulo", 1)], 1.0, None),
        (SP, None, 1.0, None), (SP, [], 1.0, None),
        ("Brasil e São Paulo: 400 mi", [("brasil", 300_000_000), ("sao paulo", 50_000_000)], 1.0, "brasil"),
        ("Brasil e São Paulo: 200 mi", [("brasil", 300_000_000), ("sao paulo", 50_000_000)], 1.0, None),
        ("Brasil e São Paulo: 2 bi", [("brasil", 1e9), ("sao paulo", 1e9)], 1.0, "brasil"),
        ("Brasil e São Paulo: 2 bi", [("sao paulo", 1e9), ("brasil", 1e9)], 1.0, "sao paulo"),
        ("Brasil: 3 mi", [("brasil", 3_000_000)], 1.0, None),  # equal passes
        ("Brasil: 3,1 mi", [("brasil", 3_000_000)], 1.0, "brasil"),
        ("Brasil: 1,4 mi", [("brasil", 1_000_000)], 1.5, None),
        ("Brasil: 1 mi e 9 bi", [("brasil", 5e9)], 1.0, "brasil"),  # only the largest claim counts
        ("Brasil: 9 bi", {"brasil": 1e6}, 1.0, "brasil"),  # a mapping is read as its items
        ("Brasil: 9 bi", [("", 1.0)], 1.0, None),  # an empty key names no entity
    ],
)
def test_check(text, pairs, margin, entity):
    finding = check(text, pairs, margin=margin)
    assert (finding.entity if finding else None) == entity


def test_bounds_provider():
    seen = []

    def provider(key):
        seen.append(key)
        return {"sao paulo": 5}.get(key)

    finding = check("São Paulo: 3 mil", [("São Paulo", 10**9), ("Rio", 1)], bounds_provider=provider)
    assert seen == ["sao paulo"] and finding.ceiling == 5.0 and type(finding.ceiling) is float

    def failing(key):
        raise ValueError("no data")

    for provider in (failing, {"sao paulo": 1}, lambda key: None):
        assert check("São Paulo: 3 mil", [("São Paulo", 10**9)], bounds_provider=provider) is None
    with pytest.raises(ValueError):
        check("São Paulo: 3 mil", [("São Paulo", 1)], bounds_provider=lambda key: "muito")

    def interrupted(key):
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        check("São Paulo: 3 mil", [("São Paulo", 1)], bounds_provider=interrupted)


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda: check_plausibility(SP, value_ceilings=[]), TypeError),  # margin is required
        (lambda: check_plausibility(SP, margin=1.0), TypeError),
        (lambda: check_plausibility(SP, [], margin=1.0), TypeError),
        (lambda: check(SP, [], margin="1"), TypeError),
        (lambda: check(None, []), TypeError),
        (lambda: check(SP, [("a", 1, 2)]), ValueError),
        (lambda: check(SP, [("a",)]), ValueError),
        (lambda: check(SP, [5]), TypeError),
        (lambda: check(SP, [(5, 1)]), TypeError),
        (lambda: check(SP, [("São Paulo", "muito")]), TypeError),
        (lambda: check(SP, 5), TypeError),
    ],
)
def test_errors(call, error):
    with pytest.raises(error):
        call()
