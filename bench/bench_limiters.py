"""Limiter checks: throughput and p99 latency at 1k, 10k (the capacity), 11k and 100k keys with 1 and
8 threads, and resident memory per key; native limiters vs the `limits` package's moving-window
limiter (in-memory storage) and vs a line-by-line Python port (bench/limiter_port.py), same
workload, same run.

Goals: >= 10x the `limits` throughput at every size, no collapse with 8 threads, <= 200 bytes per
idle key, and the native limiter at least as fast as its Python port (time ratio <= 1.0).

Run by hand: pip install limits; python bench/bench_limiters.py [--quick]
"""

import os
import random
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from limiter_port import PyPaceguard, PySpendwellLimiter  # noqa: E402

from corvexa.utils.paceguard import Paceguard  # noqa: E402
from corvexa.utils.spendwell import SpendwellLimiter  # noqa: E402

LIMIT = 1_000_000  # high enough that the workload is admitted: every call records
WINDOW = 60
SIZES = (1_000, 10_000, 11_000, 100_000)


def keys_for(n):
    return [f"user-{i:06d}" for i in range(n)]


def sequence(n, calls, seed=1):
    keys = keys_for(n)
    rng = random.Random(seed)
    return [keys[rng.randrange(n)] for _ in range(calls)]


def contenders():
    from limits import RateLimitItemPerMinute
    from limits.storage import MemoryStorage
    from limits.strategies import MovingWindowRateLimiter

    def limits_check():
        strategy = MovingWindowRateLimiter(MemoryStorage())
        item = RateLimitItemPerMinute(LIMIT)
        return lambda key: strategy.hit(item, key)

    return {
        "native": lambda: Paceguard(LIMIT, WINDOW).check,
        "limits": limits_check,
        "port": lambda: PyPaceguard(LIMIT, WINDOW).check,
    }


def warm(check, keys):
    for k in keys:
        check(k)


def throughput(make, n, calls, threads):
    check = make()
    warm(check, keys_for(n))  # every key present, as in a steady state
    seq = sequence(n, calls)
    chunks = [seq[i::threads] for i in range(threads)]
    latencies = [[] for _ in range(threads)]
    barrier = threading.Barrier(threads + 1)

    def run(i):
        chunk = chunks[i]
        out = latencies[i]
        clock = time.perf_counter_ns
        barrier.wait()
        # Every 16th call is timed on its own; the rest run back to back.
        for j, k in enumerate(chunk):
            if j & 15:
                check(k)
            else:
                t0 = clock()
                check(k)
                out.append(clock() - t0)

    workers = [threading.Thread(target=run, args=(i,)) for i in range(threads)]
    for w in workers:
        w.start()
    barrier.wait()
    start = time.perf_counter()
    for w in workers:
        w.join()
    elapsed = time.perf_counter() - start
    lat = sorted(x for part in latencies for x in part)
    p99 = lat[int(len(lat) * 0.99)] / 1000.0
    return calls / elapsed, p99


def memory_child(kind, n):
    """Resident bytes per key after looking n keys up once (run in a fresh interpreter)."""
    import gc

    keys = keys_for(n)
    if kind == "native-idle":
        lim = Paceguard(LIMIT, WINDOW, max_users=10 * n)
        use = lim.is_allowed
    elif kind == "native-1":
        lim = Paceguard(LIMIT, WINDOW, max_users=10 * n)
        use = lim.check
    elif kind == "spendwell-idle":
        lim = SpendwellLimiter(LIMIT, WINDOW, max_keys=10 * n)
        use = lambda k: lim.record(k, 0)  # noqa: E731
    elif kind == "port-1":
        lim = PyPaceguard(LIMIT, WINDOW, max_users=10 * n)
        use = lim.check
    else:
        from limits import RateLimitItemPerMinute
        from limits.storage import MemoryStorage
        from limits.strategies import MovingWindowRateLimiter

        strategy = MovingWindowRateLimiter(MemoryStorage())
        item = RateLimitItemPerMinute(LIMIT)
        use = lambda k: strategy.hit(item, k)  # noqa: E731
    use("warm-up")
    gc.collect()

    def rss():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

    before = rss()
    for k in keys:
        use(k)
    gc.collect()
    print((rss() - before) / n)


def memory(kind, n=200_000):
    out = subprocess.run([sys.executable, __file__, "--memory", kind, str(n)], capture_output=True, text=True,
                         check=True)
    return float(out.stdout.strip())


def spendwell_ratio(calls=200_000):
    """Check + record per call at 1k keys: native vs port (time ratio)."""
    seq = sequence(1_000, calls)
    times = {}
    for name, make in (("native", SpendwellLimiter), ("port", PySpendwellLimiter)):
        lim = make(10**12, WINDOW)
        start = time.perf_counter()
        for k in seq:
            lim.check(k)
            lim.record(k, 250)
        times[name] = time.perf_counter() - start
    return times["native"] / times["port"]


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--memory":
        memory_child(sys.argv[2], int(sys.argv[3]))
        return
    quick = "--quick" in sys.argv
    makers = contenders()
    calls = {"native": 400_000, "limits": 60_000, "port": 60_000}
    if quick:
        calls = {k: v // 4 for k, v in calls.items()}
    print(f"{'keys':>7} {'thr':>3} | {'native/s':>10} {'p99 us':>7} | {'limits/s':>9} {'p99 us':>7} | "
          f"{'port/s':>9} {'p99 us':>7} | {'x limits':>8} {'native/port time':>16}")
    for n in SIZES:
        for threads in (1, 8):
            row = {}
            for name, make in makers.items():
                budget = calls[name]
                if name == "port" and n >= 10_000:
                    budget = 3_000  # the port scans its whole table at every lookup from the capacity on
                row[name] = throughput(make, n, budget, threads)
            (nat, nat99), (lim, lim99), (port, port99) = row["native"], row["limits"], row["port"]
            print(f"{n:>7} {threads:>3} | {nat:>10,.0f} {nat99:>7.2f} | {lim:>9,.0f} {lim99:>7.1f} | "
                  f"{port:>9,.0f} {port99:>7.1f} | {nat / lim:>8.1f} {port / nat:>16.3f}")
    print(f"spendwell check+record at 1k keys, native/port time: {spendwell_ratio():.3f}")
    for kind in ("native-idle", "spendwell-idle", "native-1", "port-1", "limits-1"):
        print(f"memory per key ({kind}): {memory(kind):.0f} bytes")


if __name__ == "__main__":
    main()
