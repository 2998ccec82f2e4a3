"""A controlled monotonic clock for the limiter modules (their `time.monotonic` seam)."""

import time


class FakeClock:
    """Stands in for the `time` module a limiter module reads `monotonic` from."""

    def __init__(self, now: float = 1000.0) -> None:
        self.now = now
        self.calls = 0

    def monotonic(self) -> float:
        self.calls += 1
        return self.now

    def advance(self, seconds: float) -> None:
        self.now += seconds


class YieldingClock(FakeClock):
    """A clock that lets other threads run at every reading, so that threads meet inside the
    limiter's critical sections instead of taking turns between whole calls."""

    def monotonic(self) -> float:
        time.sleep(0)
        return self.now
