"""Verdicts of the Python benchmarks, in the words of the native ones (bench/BenchRatio.h):
"ok" or "MISSED", in colour only on a terminal (VELL_BENCH_COLOR=1/0 overrides); and the
interleaved timing the scripts share."""
import os
import sys
import timeit


def best_times(cases, rounds):
    """{name: (callable, operations per call)} -> best ns per operation of each. The rounds are
    interleaved, so a busy machine slows every contender alike."""
    best = {name: float("inf") for name in cases}
    for _ in range(rounds):
        for name, (run, operations) in cases.items():
            best[name] = min(best[name], timeit.timeit(run, number=1) / operations * 1e9)
    return best


def verdict(met):
    forced = os.environ.get("VELL_BENCH_COLOR")
    colour = forced == "1" if forced is not None else sys.stdout.isatty()
    word = "ok" if met else "MISSED"
    return f"\033[{32 if met else 31}m{word}\033[0m" if colour else word
