"""Verdicts of the Python benchmarks, in the words of the native ones (bench/BenchRatio.h):
"ok" or "MISSED", in colour only on a terminal (VELL_BENCH_COLOR=1/0 overrides)."""
import os
import sys


def verdict(met):
    forced = os.environ.get("VELL_BENCH_COLOR")
    colour = forced == "1" if forced is not None else sys.stdout.isatty()
    word = "ok" if met else "MISSED"
    return f"\033[{32 if met else 31}m{word}\033[0m" if colour else word
