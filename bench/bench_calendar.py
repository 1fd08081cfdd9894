"""Calendar benchmark: the parts of a time value (year, month, day of week, day, hour, minute,
second, milliseconds) by `vell.os.GetTimeParts` (the calendar arithmetic behind its script
method) against the same list built with datetime. The rounds are interleaved and the best of each is kept.

Run by scripts/run-benchmarks.sh with the build's python folder on PYTHONPATH.
"""
import random
import sys
import timeit
from datetime import datetime, timedelta

import vell

TIMES = 10_000
ROUNDS = 15
EPOCH = datetime(1601, 1, 1)


def parts_by_datetime(t):
    d = EPOCH + timedelta(microseconds=t // 10)
    return [d.year, d.month, d.isoweekday() % 7, d.day, d.hour, d.minute, d.second,
            d.microsecond // 1000]


def main():
    rng = random.Random(1)
    # 1601 to 9999, datetime's range.
    times = [rng.randrange(0, 2_650_467_744_000_000_000) for _ in range(TIMES)]
    assert [vell.os.GetTimeParts(t) for t in times] == [parts_by_datetime(t) for t in times]
    env = {"times": times, "ours": vell.os.GetTimeParts, "datetime": parts_by_datetime}
    cases = {"GetTimeParts": "for t in times: ours(t)", "datetime": "for t in times: datetime(t)"}
    timers = {name: timeit.Timer(stmt, globals=env) for name, stmt in cases.items()}
    best = {name: float("inf") for name in cases}
    for _ in range(ROUNDS):
        for name, timer in timers.items():
            best[name] = min(best[name], timer.timeit(1) / TIMES * 1e9)
    for name, ns in best.items():
        print(f"{name:14s} {ns:8.1f} ns")
    ratio = best["GetTimeParts"] / best["datetime"]
    verdict = "ok" if ratio <= 0.5 else "MISSED"
    print(f"\nratio (ours / peer, best round): GetTimeParts vs datetime {ratio:5.2f}x  [<= 0.5x]  {verdict}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
