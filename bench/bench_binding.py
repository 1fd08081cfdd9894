"""Binding benchmark: member reads and writes and a two-int method call on a wrapped engine
object, each against its peers in the same run (a __slots__ object, a pybind11 def_readwrite
member and method, a METH_VARARGS method parsing "ii" with PyArg_ParseTuple).

Run by scripts/run-benchmarks.sh with the benchmark build's python folder on PYTHONPATH (the
peers module is built only with -DVELL_BENCH=ON). The rounds are interleaved and the best of
each is kept, so a busy machine slows every contender alike.
"""
import sys
import timeit

import vell_benchpeers as peers
from benchverdict import verdict
import vell_testfixtures as fx

NUMBER = 200_000
ROUNDS = 15


class Slots:
    __slots__ = ("x",)

    def __init__(self):
        self.x = 1


def best_times(cases):
    timers = {name: timeit.Timer(stmt, globals=env) for name, (stmt, env) in cases.items()}
    best = {name: float("inf") for name in cases}
    for _ in range(ROUNDS):
        for name, timer in timers.items():
            best[name] = min(best[name], timer.timeit(NUMBER) / NUMBER * 1e9)
    return best


def main():
    wrapped, methods = fx.VellTestAllTypes(), fx.VellTestMethods()
    env = {"o": wrapped, "m": methods, "s": Slots(), "p": peers.PbThing(), "c": peers.CThing()}
    cases = {
        "empty loop": ("pass", env),
        "read vell o.i": ("o.i", env),
        "read __slots__": ("s.x", env),
        "read pybind11": ("p.x", env),
        "write vell o.i = 5": ("o.i = 5", env),
        "write __slots__": ("s.x = 5", env),
        "write pybind11": ("p.x = 5", env),
        "call vell m.Add(1, 2)": ("m.Add(1, 2)", env),
        "call METH_VARARGS ii": ("c.Add(1, 2)", env),
        "call pybind11": ("p.Add(1, 2)", env),
    }
    t = best_times(cases)
    for name, ns in t.items():
        print(f"{name:28s} {ns:8.1f} ns")
    print("\nratios per timeit statement (best of each), target in brackets:")
    for ours, peer, target in [
        ("read vell o.i", "read __slots__", 2.0), ("read vell o.i", "read pybind11", 1.0),
        ("write vell o.i = 5", "write __slots__", 2.0), ("write vell o.i = 5", "write pybind11", 1.0),
        ("call vell m.Add(1, 2)", "call METH_VARARGS ii", 1.2), ("call vell m.Add(1, 2)", "call pybind11", 1.0),
    ]:
        ratio = t[ours] / t[peer]
        print(f"  {ours:24s} vs {peer:22s} {ratio:5.2f}x  [<= {target}x]  {verdict(ratio <= target)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
