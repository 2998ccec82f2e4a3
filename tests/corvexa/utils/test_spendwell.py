"""Per-key token budget: soft cap, running total, retry_after, argument rules, the exception."""

import pytest

from corvexa.utils import spendwell
from corvexa.utils.spendwell import SpendwellExceededError, SpendwellLimiter
from tests.support.limiter_clock import FakeClock


@pytest.fixture
def clock(monkeypatch):
    c = FakeClock(0.0)
    monkeypatch.setattr(spendwell, "time", c)
    return c


def refusal(limiter, key):
    with pytest.raises(SpendwellExceededError) as err:
        limiter.check(key)
    return err.value


def test_soft_cap(clock):
    s = SpendwellLimiter(100, 60)
    s.record("t", 90)
    s.check("t")
    s.record("t", 50)  # the run that crossed the cap was admitted; it is recorded in full
    e = refusal(s, "t")
    assert (e.key, e.current_tokens, e.max_tokens, e.window_seconds) == ("t", 140, 100, 60)
    assert str(e) == "Token budget exceeded for 't': 140/100 tokens used in the last 60s. Retry in 60.0s."
    assert e.args == (str(e),)
    s.reset("t")
    s.record("t", 99)
    s.check("t")
    s.record("t", 1)
    assert refusal(s, "t").current_tokens == 100  # exactly at the cap is refused


def test_entries_leave_the_window_at_their_age_limit(clock):
    s = SpendwellLimiter(100, 60)
    s.record("t", 80)
    clock.now = 10
    s.record("t", 30)
    clock.now = 20
    e = refusal(s, "t")
    assert (e.current_tokens, e.retry_after) == (110, 40.0)
    clock.now = 59.9
    refusal(s, "t")
    clock.now = 60
    s.check("t")
    assert s.get_stats("t") == {"key": "t", "tokens_in_window": 30, "max_tokens": 100, "window_seconds": 60,
                                "remaining": 70, "allowed": True}


def test_retry_after_names_the_oldest_entry_only(clock):
    s = SpendwellLimiter(100, 60)
    s.record("t", 10)
    clock.now = 5
    s.record("t", 120)
    clock.now = 6
    assert refusal(s, "t").retry_after == 54.0
    clock.now = 60
    e = refusal(s, "t")
    assert (e.current_tokens, e.retry_after) == (120, 5.0)
    clock.now = 65
    s.check("t")


def test_new_keys_and_zero_records(clock):
    s = SpendwellLimiter(100, 60)
    assert s.get_stats("k") == {"key": "k", "tokens_in_window": 0, "max_tokens": 100, "window_seconds": 60,
                                "remaining": 100, "allowed": True}
    s.check("other")
    s.reset("third")
    s.record("fourth", 0)
    assert s.active_keys == 4
    s.record("", 5)  # the empty text is a key of its own
    assert s.get_stats("")["tokens_in_window"] == 5 and s.active_keys == 5
    s.record("k", 0)
    assert s.get_stats("k")["tokens_in_window"] == 0


@pytest.mark.parametrize("tokens, added", [(2.9, 2), (-0.5, 0), (True, 1), (7, 7)])
def test_token_conversion(clock, tokens, added):
    s = SpendwellLimiter(100, 60)
    s.record("k", tokens)
    assert s.get_stats("k")["tokens_in_window"] == added


def test_token_refusals_change_nothing(clock):
    s = SpendwellLimiter(100, 60)
    with pytest.raises(ValueError, match="tokens must be non-negative"):
        s.record("k", -1)
    with pytest.raises(TypeError, match="tokens"):
        s.record("k", "5")
    with pytest.raises(OverflowError):
        s.record("k", float("inf"))
    with pytest.raises(ValueError):
        s.record("k", float("nan"))
    assert s.active_keys == 0 and s._call_count == 0


def test_totals_saturate_instead_of_wrapping(clock):
    s = SpendwellLimiter(100, 60)
    big = 2**63 - 1
    for _ in range(4):
        s.record("k", big)
    s.record("k", 10**40)  # one record beyond the 64-bit range counts as its largest value
    stats = s.get_stats("k")
    assert stats["tokens_in_window"] == 5 * big
    assert (stats["remaining"], stats["allowed"]) == (0, False)
    assert refusal(s, "k").current_tokens == 5 * big
    clock.now = 60
    assert s.get_stats("k")["tokens_in_window"] == 0


def test_over_cap_stats_and_reset(clock):
    s = SpendwellLimiter(10, 60)
    s.record("k", 25)
    stats = s.get_stats("k")
    assert (stats["remaining"], stats["allowed"]) == (0, False)
    s.reset("k")
    s.check("k")
    assert s.get_stats("k")["tokens_in_window"] == 0


@pytest.mark.parametrize(
    "args, error, message",
    [
        ((0, 0), ValueError, "max_tokens must be positive"),
        ((100, 0.5), ValueError, "window_seconds must be positive"),
        ((100, -3), ValueError, "window_seconds must be positive"),
        (("1", 60), TypeError, "max_tokens"),
        ((1, 60, None), TypeError, "max_keys"),
    ],
)
def test_constructor_refusals(args, error, message):
    with pytest.raises(error, match=message):
        SpendwellLimiter(*args)


def test_constructor_accepts_any_capacity():
    assert SpendwellLimiter(1, 1, 0)._max_keys == 0
    assert SpendwellLimiter(1, 1, -5)._max_keys == -5
    assert SpendwellLimiter(max_tokens=1, window_seconds=60)._max_keys == 10000


class Text(str):
    pass


@pytest.mark.parametrize("bad", [None, 3, Text("k")])
@pytest.mark.parametrize("call", [
    lambda s, k: s.check(k), lambda s, k: s.record(k, 1), lambda s, k: s.reset(k), lambda s, k: s.get_stats(k),
])
def test_key_must_be_exactly_str(bad, call):
    s = SpendwellLimiter(1, 60)
    with pytest.raises(TypeError, match="key"):
        call(s, bad)
    assert s.active_keys == 0


def test_the_exception_built_directly():
    e = SpendwellExceededError("k", 100, 60, 140, 42)
    assert type(e.retry_after) is float and e.retry_after == 42.0
    assert str(e) == "Token budget exceeded for 'k': 140/100 tokens used in the last 60s. Retry in 42.0s."
    assert "Retry in 60.0s." in str(SpendwellExceededError("k", 1, 1, 1, 59.96))
    e = SpendwellExceededError(key="k", max_tokens=2.5, window_seconds=True, current_tokens=3, retry_after=0.04)
    assert (e.max_tokens, e.window_seconds, str(e)[-8:]) == (2, 1, "in 0.0s.")
    with pytest.raises(TypeError, match="current_tokens"):
        SpendwellExceededError("k", 1, 1, "3", 0.0)


def test_the_package_re_exports_the_limiter():
    import corvexa

    assert corvexa.SpendwellLimiter is SpendwellLimiter
    assert corvexa.SpendwellExceededError is SpendwellExceededError
    assert {"SpendwellLimiter", "SpendwellExceededError"} <= set(corvexa.__all__)


def test_keywords_and_module_surface():
    s = SpendwellLimiter(max_tokens=10, window_seconds=60, max_keys=5)
    s.record(key="k", tokens=3)
    s.check(key="k")
    s.reset(key="k")
    assert s.get_stats(key="k")["tokens_in_window"] == 0
    assert SpendwellLimiter.__module__ == SpendwellExceededError.__module__ == "corvexa.utils.spendwell"
    assert SpendwellLimiter._EVICT_INTERVAL == 100 and spendwell.time.monotonic
