"""vell.statistics benchmarks: percentile points of a million samples against numpy.percentile
on the same data and points, the same question after a thousand more samples, and a script's
zone pair against two no-op calls. Each round runs every contender once; the best round of
each is kept, so a busy machine slows them alike.

Run by scripts/run-benchmarks.sh with the build's python folder on PYTHONPATH.
"""
import math
import random
import sys
import time

import numpy
import vell
from benchverdict import verdict

COUNT = 1_000_000
MORE = 1_000
ROUNDS = 5
CALLS = 200_000


def points(n, cutoff, step):
    """The sample indices GetValuesForPercentiles reads, as numpy percentiles of the same data."""
    k = math.ceil((1.0 - cutoff) / step)
    return [100.0 * max(0, int(n - (i * step) * n - 0.5)) / (n - 1) for i in range(k + 1)]


def timed(function):
    start = time.perf_counter()
    function()
    return time.perf_counter() - start


def main():
    rng = random.Random(1)
    data = [rng.random() for _ in range(COUNT)]
    more = [rng.random() for _ in range(MORE)]
    best = {}

    def keep(name, seconds):
        best[name] = min(best.get(name, float("inf")), seconds)

    for _ in range(ROUNDS):
        accumulator = vell.PercentileAccumulator()
        for x in data:
            accumulator.Add(x)
        array = numpy.array(data)
        keep("ours 1M", timed(lambda: accumulator.GetValuesForPercentiles(0.5, 0.01)))
        keep("numpy 1M", timed(lambda: numpy.percentile(array, points(COUNT, 0.5, 0.01), method="lower")))
        for x in more:
            accumulator.Add(x)
        array = numpy.array(data + more)
        keep("ours +1000", timed(lambda: accumulator.GetValuesForPercentiles(0.5, 0.01)))
        keep("numpy +1000", timed(lambda: numpy.percentile(array, points(COUNT + MORE, 0.5, 0.01),
                                                           method="lower")))
        stats, enter, leave = vell.statistics, vell.statistics.EnterZone, vell.statistics.LeaveZone
        name = "bench zone"

        def zones():
            for _ in range(CALLS):
                enter(name)
                leave()

        noop = (1).bit_length  # a built-in METH_NOARGS call that does next to nothing

        def noops():
            for _ in range(CALLS):
                noop()
                noop()

        keep("zone pair", timed(zones) / CALLS)
        keep("two no-op calls", timed(noops) / CALLS)

    for name, seconds in best.items():
        unit = f"{seconds * 1e3:9.2f} ms" if seconds > 1e-4 else f"{seconds * 1e9:9.1f} ns"
        print(f"{name:18s} {unit}")
    print("\nratios (ours / peer, best round), target in brackets:")
    for ours, peer, target in [("ours 1M", "numpy 1M", 1.0), ("ours +1000", "numpy +1000", 0.1),
                               ("zone pair", "two no-op calls", 1.3)]:
        ratio = best[ours] / best[peer]
        print(f"  {ours:12s} vs {peer:16s} {ratio:5.2f}x  [<= {target}x]  {verdict(ratio <= target)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
