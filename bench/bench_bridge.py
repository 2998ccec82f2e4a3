"""Cost of one await through a native coroutine vs the same in `async def` (goal: <= 1.5x).

Run by hand: python bench/bench_bridge.py
"""

import asyncio
import time

from corvexa_probes import bridge as probe


class Ready:
    def __await__(self):
        return None
        yield  # pragma: no cover


async def python_await(x):
    return await x


async def drive(factory, n):
    ready = Ready()
    start = time.perf_counter()
    for _ in range(n):
        await factory(ready)
    return (time.perf_counter() - start) / n


async def main(n=300_000):
    for _ in range(2):  # warm-up round, then the measured one
        native = await drive(probe.await_value, n)
        python = await drive(python_await, n)
    print(f"native coroutine: {native * 1e9:8.1f} ns per await")
    print(f"async def       : {python * 1e9:8.1f} ns per await")
    print(f"ratio           : {native / python:.2f}x (goal <= 1.5x)")


if __name__ == "__main__":
    asyncio.run(main())
