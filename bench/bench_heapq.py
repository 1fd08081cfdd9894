"""vell.heapq benchmark: a million pushes then as many pops, of ints in the natural order
against the standard heapq, and of wrapped ints through a compare function against heapq on
the wrappers' __lt__. Each round runs every contender once over the same data; the best
round of each is kept, so a busy machine slows them alike.

Run by scripts/run-benchmarks.sh with the build's python folder on PYTHONPATH.
"""
import heapq
import random
import sys
import time

import vell.heapq as vh

COUNT = 1_000_000
ROUNDS = 3


class Wrapped:
    __slots__ = ("v",)

    def __init__(self, v):
        self.v = v

    def __lt__(self, other):
        return self.v < other.v


def before_or_equal(a, b):
    return a.v <= b.v


def push_then_pop(push, pop, data, *cmp):
    heap = []
    start = time.perf_counter()
    for x in data:
        push(heap, x, *cmp)
    for _ in data:
        pop(heap, *cmp)
    return time.perf_counter() - start


def main():
    rng = random.Random(1)
    ints = [rng.randrange(1 << 30) for _ in range(COUNT)]
    wrapped = [Wrapped(x) for x in ints]
    cases = {
        "vell.heapq ints": (vh.heappush, vh.heappop, ints),
        "heapq ints": (heapq.heappush, heapq.heappop, ints),
        "vell.heapq cmp": (vh.heappush, vh.heappop, wrapped, before_or_equal),
        "heapq __lt__": (heapq.heappush, heapq.heappop, wrapped),
    }
    best = {name: float("inf") for name in cases}
    for _ in range(ROUNDS):
        for name, args in cases.items():
            best[name] = min(best[name], push_then_pop(*args))
    for name, seconds in best.items():
        print(f"{name:20s} {seconds * 1e3:9.1f} ms  ({seconds / COUNT * 1e9:6.1f} ns per push and pop)")
    print("\nratios (ours / peer, best round), target in brackets:")
    for ours, peer, target in [("vell.heapq ints", "heapq ints", 1.2),
                               ("vell.heapq cmp", "heapq __lt__", 2.0)]:
        ratio = best[ours] / best[peer]
        verdict = "ok" if ratio <= target else "MISSED"
        print(f"  {ours:16s} vs {peer:12s} {ratio:5.2f}x  [<= {target}x]  {verdict}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
