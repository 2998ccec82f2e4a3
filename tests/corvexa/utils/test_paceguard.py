"""Per-user request limiter: window arithmetic, the four operations, the exception, argument rules."""

import decimal
import time

import pytest

from corvexa.utils import paceguard
from corvexa.utils.paceguard import Paceguard, RateLimitExceededError
from tests.support.limiter_clock import FakeClock


@pytest.fixture
def clock(monkeypatch):
    c = FakeClock()
    monkeypatch.setattr(paceguard, "time", c)
    return c


def test_limit_window_and_retry_after(clock):
    p = Paceguard(2, 60)
    p.check("ana")
    clock.advance(10)
    p.check("ana")
    clock.advance(5)
    with pytest.raises(RateLimitExceededError) as err:
        p.check("ana")
    e = err.value
    assert (e.user_id, e.max_requests, e.window_seconds, e.retry_after) == ("ana", 2, 60, 45.0)
    assert e.args == (str(e),)
    assert str(e) == "Rate limit excedido para usuario 'ana': 2 requisicoes por 60s. Tente novamente em 45.0s."
    # The refusal counted nothing; another user is unaffected.
    assert p.get_stats("ana")["requests_in_window"] == 2
    p.check("bia")
    # The first request stops counting exactly window_seconds after it was made.
    clock.advance(44.9)
    assert not p.is_allowed("ana")
    clock.advance(0.1)
    assert p.is_allowed("ana")
    p.check("ana")


def test_limit_one_retry_after_near_zero(clock):
    p = Paceguard(1, 60)
    p.check("u")
    clock.advance(59.9)
    with pytest.raises(RateLimitExceededError) as err:
        p.check("u")
    assert err.value.retry_after == pytest.approx(0.1)
    assert "Tente novamente em 0.1s." in str(err.value)
    clock.advance(0.1)
    p.check("u")


def test_is_allowed_and_get_stats_record_nothing(clock):
    p = Paceguard(3, 60)
    p.check("u")
    for _ in range(5):
        assert p.is_allowed("u")
    assert p.get_stats("u") == {
        "user_id": "u",
        "requests_in_window": 1,
        "max_requests": 3,
        "window_seconds": 60,
        "remaining": 2,
        "allowed": True,
    }
    assert list(p.get_stats("u")) == ["user_id", "requests_in_window", "max_requests", "window_seconds",
                                      "remaining", "allowed"]
    p.check("u")
    p.check("u")
    stats = p.get_stats("u")
    assert (stats["remaining"], stats["allowed"], p.is_allowed("u")) == (0, False, False)


def test_reads_and_reset_add_unseen_users(clock):
    p = Paceguard(1, 60)
    assert p.active_users == 0
    assert p.get_stats("new")["requests_in_window"] == 0
    assert p.active_users == 1
    p.is_allowed("other")
    p.reset("third")
    assert p.active_users == 3
    p.check("new")
    p.reset("new")
    p.check("new")
    assert p.active_users == 3


def test_reset_all_empties_windows_and_keeps_users(clock):
    p = Paceguard(1, 60)
    for u in ("a", "b", "c"):
        p.check(u)
    p.reset_all()
    assert p.active_users == 3
    for u in ("a", "b", "c"):
        assert p.get_stats(u)["requests_in_window"] == 0
        p.check(u)


def test_the_real_clock_is_the_interpreter_monotonic_clock():
    p = Paceguard(1, 30)
    before = time.monotonic()
    p.check("u")
    with pytest.raises(RateLimitExceededError) as err:
        p.check("u")
    after = time.monotonic()
    assert 30 - (after - before) <= err.value.retry_after <= 30


@pytest.mark.parametrize(
    "args, error, message",
    [
        ((0, 60), ValueError, "max_requests deve ser positivo"),
        ((0, 0), ValueError, "max_requests deve ser positivo"),
        ((5, 0.5), ValueError, "window_seconds deve ser positivo"),
        ((-1, 60), ValueError, "max_requests deve ser positivo"),
        (("5", 60), TypeError, "max_requests"),
        ((5, None), TypeError, "window_seconds"),
        ((5, 60, "10"), TypeError, "max_users"),
    ],
)
def test_constructor_refusals(args, error, message):
    with pytest.raises(error, match=message):
        Paceguard(*args)


def test_constructor_conversions():
    p = Paceguard(2.9, True, max_users=0)
    assert (p._max_requests, p._window_seconds, p._max_users) == (2, 1, 0)
    assert type(p._max_requests) is int
    assert Paceguard(decimal.Decimal("3.7"), 60)._max_requests == 3
    assert Paceguard(max_requests=1, window_seconds=2)._max_users == 10000
    assert Paceguard._EVICT_INTERVAL == 100


class Text(str):
    pass


@pytest.mark.parametrize("bad", [None, 42, Text("u"), b"u"])
@pytest.mark.parametrize("operation", ["check", "is_allowed", "reset", "get_stats"])
def test_user_id_must_be_exactly_str(bad, operation):
    p = Paceguard(1, 60)
    with pytest.raises(TypeError, match="user_id"):
        getattr(p, operation)(bad)
    assert p.active_users == 0 and p._call_count == 0


def test_the_exception_built_directly():
    e = RateLimitExceededError("u", 5, 60, 3)
    assert type(e.retry_after) is float and e.retry_after == 3.0
    assert str(e).endswith("Tente novamente em 3.0s.")
    assert isinstance(e, Exception) and not isinstance(e, ValueError)
    assert "0.0s" in str(RateLimitExceededError("u", 1, 1, 0.04))
    assert "60.0s" in str(RateLimitExceededError(user_id="u", max_requests=1, window_seconds=60, retry_after=59.96))
    assert RateLimitExceededError.__module__ == "corvexa.utils.paceguard"
    with pytest.raises(TypeError, match="user_id"):
        RateLimitExceededError(None, 1, 1, 1.0)
    with pytest.raises(TypeError, match="retry_after"):
        RateLimitExceededError("u", 1, 1, "1")


def test_misuse_from_python_raises_instead_of_crashing():
    class NoInit(Paceguard):
        def __init__(self):
            pass

    with pytest.raises(TypeError):
        NoInit().check("u")
    with pytest.raises(TypeError):
        Paceguard.check(object(), "u")
    p = Paceguard(1, 60)
    with pytest.raises(AttributeError):
        p.active_users = 3


def test_keywords():
    p = Paceguard(max_requests=1, window_seconds=60, max_users=5)
    p.check(user_id="u")
    assert not p.is_allowed(user_id="u")
    p.reset(user_id="u")
    assert p.get_stats(user_id="u")["allowed"] is True
