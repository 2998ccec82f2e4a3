"""Leak checks that neither load nor the order of tests can flip.

A leak grows memory by about the same amount in every burst of the same work. A process-wide table
that is rebuilt now and then (object's registry of subclasses, the interned strings, a dict's key
table, a free list, one more malloc arena for the resident size) grows once, in whichever burst its
threshold falls, and where it falls depends on what earlier tests left behind. So a check runs
several equal bursts and looks at the growth of each: memory is flat when the median burst grew
less than the bound, which a one-off growth in one or two of five bursts cannot change.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import gc
import os
import statistics
import tracemalloc
from collections.abc import Awaitable, Callable

BURSTS = 5


def resident_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


class _MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                 "keepcost")]


def _mallinfo2():
    if "asan" in os.environ.get("LD_PRELOAD", ""):
        return None  # the sanitizer's allocator serves malloc: the C library's own counts say nothing
    try:
        libc = ctypes.CDLL(ctypes.util.find_library("c") or "libc.so.6")
        call = libc.mallinfo2
    except (OSError, AttributeError):
        return None
    call.restype = _MallInfo2
    return call


_MALLINFO2 = _mallinfo2()


def heap_bytes() -> int:
    """Bytes of the C heap in use (what native code holds in malloc'd memory, which tracemalloc does
    not see and the resident size hides once freed memory is reused); 0 where the C library cannot
    tell (not glibc, or a sanitizer's allocator in its place)."""
    if _MALLINFO2 is None:
        return 0
    info = _MALLINFO2()
    return info.uordblks + info.hblkhd


def _sample() -> tuple[int, int, int]:
    gc.collect()
    return tracemalloc.get_traced_memory()[0], resident_bytes(), heap_bytes()


def _growth(a: tuple[int, int, int], b: tuple[int, int, int]) -> tuple[int, int, int]:
    return b[0] - a[0], b[1] - a[1], b[2] - a[2]


def _growths(samples: list[tuple[int, int, int]]) -> list[tuple[int, int, int]]:
    return [_growth(a, b) for a, b in zip(samples, samples[1:])]


def burst_growths(burst: Callable[[], object], bursts: int = BURSTS) -> list[tuple[int, int, int]]:
    """Runs `burst` once to warm up, then `bursts` times under tracemalloc; returns each measured
    burst's growth of (traced bytes, resident bytes, C heap bytes)."""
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


async def aburst_growths(burst: Callable[[], Awaitable[object]],
                         bursts: int = BURSTS) -> list[tuple[int, int, int]]:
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


def kept_growths(burst: Callable[[], object], fresh: Callable[[], object],
                 bursts: int = BURSTS) -> list[tuple[int, int, int]]:
    """What `burst` leaves behind, measured from a state `fresh()` makes (unmeasured) before each
    burst, after a warm-up round. For work that holds memory only until its caller lets go: a
    burst that kept the same amount every time would show no growth from one burst to the next,
    only against a state in which nothing was kept yet."""
    fresh()
    burst()
    growths = []
    for _ in range(bursts):
        fresh()
        gc.collect()
        tracemalloc.start()  # only for the burst: what it allocated and kept
        try:
            before = _sample()
            burst()
            growths.append(_growth(before, _sample()))
        finally:
            tracemalloc.stop()
    return growths


def assert_flat(growths: list[tuple[int, int, int]], traced: int, resident: int | None = None,
                heap: int | None = None) -> None:
    """The median burst grew the traced memory by less than `traced` bytes (and the resident size by
    less than `resident` bytes, the C heap by less than `heap` bytes, when given)."""
    assert statistics.median(g[0] for g in growths) < traced, f"traced growth per burst: {[g[0] for g in growths]}"
    if resident is not None:
        assert statistics.median(g[1] for g in growths) < resident, \
            f"resident growth per burst: {[g[1] for g in growths]}"
    if heap is not None:
        assert statistics.median(g[2] for g in growths) < heap, f"C heap growth per burst: {[g[2] for g in growths]}"
