"""The per-key table both limiters share: keys entering at their first lookup, the eviction schedule
and rule, reset_all, and threads meeting on one limiter."""

import threading

import pytest

from corvexa.utils import paceguard, spendwell
from corvexa.utils.paceguard import Paceguard, RateLimitExceededError
from corvexa.utils.spendwell import SpendwellLimiter
from tests.support.limiter_clock import FakeClock, YieldingClock


class Request:
    module = paceguard

    @staticmethod
    def make(window=10, capacity=10000, limit=5):
        return Paceguard(limit, window, capacity)

    @staticmethod
    def use(limiter, key):
        limiter.is_allowed(key)

    @staticmethod
    def count(limiter):
        return limiter.active_users

    @staticmethod
    def in_window(limiter, key):
        return limiter.get_stats(key)["requests_in_window"]


class Token:
    module = spendwell

    @staticmethod
    def make(window=10, capacity=10000, limit=5):
        return SpendwellLimiter(limit, window, capacity)

    @staticmethod
    def use(limiter, key):
        limiter.record(key, 0)

    @staticmethod
    def count(limiter):
        return limiter.active_keys

    @staticmethod
    def in_window(limiter, key):
        return limiter.get_stats(key)["tokens_in_window"]


@pytest.fixture(params=[Request, Token], ids=["paceguard", "spendwell"])
def kind(request):
    return request.param


@pytest.fixture
def clock(kind, monkeypatch):
    c = FakeClock(1000.0)
    monkeypatch.setattr(kind.module, "time", c)
    return c


def test_keys_enter_once(kind, clock):
    lim = kind.make()
    kind.use(lim, "a")
    kind.use(lim, "a")
    kind.use(lim, "b")
    assert kind.count(lim) == 2


def test_a_pass_runs_every_hundredth_lookup(kind, clock):
    lim = kind.make(window=10)
    kind.use(lim, "old")
    clock.advance(20)  # "old" is now exactly twice the window idle
    for i in range(98):
        kind.use(lim, f"k{i}")
    assert kind.count(lim) == 99 and lim._call_count == 99
    kind.use(lim, "k0")  # lookup 100 runs the pass
    assert kind.count(lim) == 98 and lim._call_count == 0
    for i in range(99):
        kind.use(lim, "k1")
    assert lim._call_count == 99


def test_only_keys_idle_for_twice_the_window_are_stale(kind, clock):
    lim = kind.make(window=10, capacity=0)  # every lookup runs a pass
    kind.use(lim, "exact")
    clock.advance(0.001)
    kind.use(lim, "later")
    clock.advance(19.999)
    kind.use(lim, "probe")
    assert kind.count(lim) == 2  # "exact" removed, "later" kept
    clock.advance(0.001)
    kind.use(lim, "probe")
    assert kind.count(lim) == 1


def test_a_full_table_of_live_keys_grows_past_the_capacity(kind, clock):
    lim = kind.make(window=10, capacity=5)
    for i in range(5):
        kind.use(lim, f"k{i}")
    kind.use(lim, "new")
    assert kind.count(lim) == 6
    kind.use(lim, "k0")
    assert lim._call_count == 0  # every lookup at or above the capacity runs a pass


def test_an_idle_limiter_keeps_its_keys_until_a_pass(kind, clock):
    lim = kind.make(window=1)
    for i in range(10):
        kind.use(lim, f"k{i}")
    clock.advance(10_000)
    assert kind.count(lim) == 10
    kind.use(lim, "k0")  # lookup 11: no pass
    assert kind.count(lim) == 11 - 1
    for _ in range(89):
        kind.use(lim, "k0")
    assert kind.count(lim) == 1  # lookup 100 ran the pass; only "k0" was fresh


def test_a_stale_key_comes_back_empty(kind, clock):
    lim = kind.make(window=10, capacity=0, limit=100)
    if kind is Request:
        lim.check("k")
    else:
        lim.record("k", 7)
    clock.advance(20)
    assert kind.in_window(lim, "k") == 0
    assert kind.count(lim) == 1


def test_a_refused_lookup_refreshes_the_key(monkeypatch):
    clock = FakeClock(0.0)
    monkeypatch.setattr(paceguard, "time", clock)
    p = Paceguard(1, 10, max_users=0)
    p.check("busy")
    clock.now = 9.9
    with pytest.raises(RateLimitExceededError):
        p.check("busy")
    clock.now = 25  # 25 s after the accepted call, 15.1 s after the refused one
    p.is_allowed("other")
    assert p.active_users == 2


def test_reset_all_keeps_keys_and_counts(kind, clock):
    lim = kind.make(limit=100)
    for key in ("a", "b"):
        if kind is Request:
            lim.check(key)
        else:
            lim.record(key, 9)
    calls = lim._call_count
    lim.reset_all()
    assert kind.count(lim) == 2 and lim._call_count == calls
    assert kind.in_window(lim, "a") == kind.in_window(lim, "b") == 0


def test_a_clock_that_calls_back_into_a_limiter_is_refused(kind, monkeypatch):
    lim = kind.make()

    class Reentrant:
        def monotonic(self):
            kind.use(lim, "inner")
            return 1.0

    monkeypatch.setattr(kind.module, "time", Reentrant())
    with pytest.raises(RuntimeError, match="inside a limiter operation"):
        kind.use(lim, "outer")
    monkeypatch.undo()
    kind.use(lim, "outer")  # nothing was left locked


def test_a_failing_clock_leaves_nothing_locked(kind, monkeypatch):
    lim = kind.make()

    class Broken:
        def monotonic(self):
            raise ZeroDivisionError

    monkeypatch.setattr(kind.module, "time", Broken())
    with pytest.raises(ZeroDivisionError):
        kind.use(lim, "k")
    monkeypatch.undo()
    kind.use(lim, "k")
    lim.reset_all()
    assert kind.count(lim) <= 1


# ----- threads ---------------------------------------------------------------------------------

def run_threads(n, target):
    errors = []

    def guarded(i):
        try:
            target(i)
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=guarded, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=30)
    assert not any(t.is_alive() for t in threads), "a thread is stuck"
    assert errors == []


def test_eight_threads_never_admit_past_the_limit(monkeypatch):
    monkeypatch.setattr(paceguard, "time", YieldingClock())
    p = Paceguard(25, 60)
    admitted = {k: 0 for k in ("a", "b", "c")}
    lock = threading.Lock()

    def worker(i):
        for j in range(60):
            key = "abc"[(i + j) % 3]
            try:
                p.check(key)
            except RateLimitExceededError:
                continue
            with lock:
                admitted[key] += 1

    run_threads(8, worker)
    assert admitted == {"a": 25, "b": 25, "c": 25}
    assert all(p.get_stats(k)["requests_in_window"] == 25 for k in admitted)


def test_eight_threads_record_every_token(monkeypatch):
    monkeypatch.setattr(spendwell, "time", YieldingClock())
    s = SpendwellLimiter(10**9, 60)

    def worker(i):
        for j in range(50):
            s.record(f"k{j % 4}", i + 1)

    run_threads(8, worker)
    assert sum(s.get_stats(f"k{j}")["tokens_in_window"] for j in range(4)) == 50 * sum(range(1, 9))


def test_reset_all_and_eviction_meet_working_threads(monkeypatch):
    clock = YieldingClock(0.0)
    monkeypatch.setattr(paceguard, "time", clock)
    p = Paceguard(3, 1, max_users=8)  # passes at almost every lookup
    limit_broken = []

    def worker(i):
        for j in range(80):
            key = f"u{(i * 7 + j) % 20}"
            if i == 0 and j % 10 == 0:
                p.reset_all()
            if i == 1:
                clock.advance(0.25)
            try:
                p.check(key)
            except RateLimitExceededError:
                pass
            if p.get_stats(key)["requests_in_window"] > 3:
                limit_broken.append(key)

    run_threads(8, worker)
    assert limit_broken == []
    assert 0 < p.active_users <= 20


def test_a_key_in_use_is_not_evicted_under_its_holder(monkeypatch):
    clock = FakeClock(0.0)
    holder = {}
    entered, release = threading.Event(), threading.Event()

    class Blocking:
        def monotonic(self):
            if threading.get_ident() == holder.get("id"):
                holder["reads"] = holder.get("reads", 0) + 1
                if holder["reads"] == 3:  # pass, stamp, then the read under the key's lock
                    entered.set()
                    release.wait(10)
            return clock.now

    monkeypatch.setattr(paceguard, "time", Blocking())
    p = Paceguard(5, 1, max_users=0)

    def work():
        holder["id"] = threading.get_ident()
        try:
            p.check("held")
        except BaseException as e:  # noqa: BLE001 - checked below
            holder["error"] = e

    t = threading.Thread(target=work)
    t.start()
    assert entered.wait(10)
    clock.advance(100)
    p.is_allowed("other")  # a pass finds "held" stale but in use
    assert p.active_users == 2
    release.set()
    t.join(10)
    assert not t.is_alive() and "error" not in holder
    assert p.active_users == 2
    p.is_allowed("other")  # released, "held" is an ordinary stale key again
    assert p.active_users == 1
