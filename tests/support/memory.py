"""Leak checks that neither load nor the order of tests can flip.

A leak grows memory by about the same amount in every burst of the same work. A process-wide table
that is rebuilt now and then (object's registry of subclasses, the interned strings, a dict's key
table, a free list, one more malloc arena for the resident size) grows once, in whichever burst its
threshold falls, and where it falls depends on what earlier tests left behind. So a check runs
several equal bursts and looks at the growth of each: memory is flat when the median burst grew
less than the bound, which a one-off growth in one or two of five bursts cannot change.
"""

from __future__ import annotations

import gc
import os
import statistics
import tracemalloc
from collections.abc import Awaitable, Callable

BURSTS = 5


def resident_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def _sample() -> tuple[int, int]:
    gc.collect()
    return tracemalloc.get_traced_memory()[0], resident_bytes()


def _growths(samples: list[tuple[int, int]]) -> list[tuple[int, int]]:
    return [(b[0] - a[0], b[1] - a[1]) for a, b in zip(samples, samples[1:])]


def burst_growths(burst: Callable[[], object], bursts: int = BURSTS) -> list[tuple[int, int]]:
    """Runs `burst` once to warm up, then `bursts` times under tracemalloc; returns each measured
    burst's growth of (traced bytes, resident bytes)."""
    burst()
    gc.collect()
    tracemalloc.start()
    try:
        samples = [_sample()]
        for _ in range(bursts):
            burst()
            samples.append(_sample())
    finally:
        tracemalloc.stop()
    return _growths(samples)


async def aburst_growths(burst: Callable[[], Awaitable[object]], bursts: int = BURSTS) -> list[tuple[int, int]]:
    """burst_growths for a burst that is a coroutine function, run in the running loop."""
    await burst()
    gc.collect()
    tracemalloc.start()
    try:
        samples = [_sample()]
        for _ in range(bursts):
            await burst()
            samples.append(_sample())
    finally:
        tracemalloc.stop()
    return _growths(samples)


def assert_flat(growths: list[tuple[int, int]], traced: int, resident: int | None = None) -> None:
    """The median burst grew the traced memory by less than `traced` bytes (and the resident size by
    less than `resident` bytes, when given)."""
    assert statistics.median(g[0] for g in growths) < traced, f"traced growth per burst: {[g[0] for g in growths]}"
    if resident is not None:
        assert statistics.median(g[1] for g in growths) < resident, \
            f"resident growth per burst: {[g[1] for g in growths]}"
