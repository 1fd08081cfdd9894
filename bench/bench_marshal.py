"""Marshal benchmarks against their peers in the same run: a row set of 20,000 dicts with 8
table-row keys (ints, floats, a 10-byte string, a 3-float tuple) saved and loaded by
vell.marshal, the standard marshal module and pickle protocol 2. Rounds are interleaved and
the best of each kept, so a busy machine slows all alike."""
import marshal
import os
import pickle
import sys
import timeit

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from benchverdict import verdict  # noqa: E402

import vell  # noqa: E402

ROUNDS = 9
KEYS = [b"itemID", b"typeID", b"ownerID", b"locationID", b"quantity", b"price", b"name",
        b"posX"]


def row_set():
    return [{KEYS[0]: 1_000_000 + i, KEYS[1]: i % 500, KEYS[2]: 90_000 + i % 7,
             KEYS[3]: 60_000_000 + i % 1000, KEYS[4]: i % 100, KEYS[5]: i * 1.25,
             KEYS[6]: b"item%06d" % i, KEYS[7]: (i * 0.5, i * 1.5, -i * 2.5)}
            for i in range(20_000)]


def best_times(cases):
    best = {name: float("inf") for name in cases}
    for _ in range(ROUNDS):
        for name, (function, argument) in cases.items():
            best[name] = min(best[name], timeit.timeit(lambda: function(argument), number=1))
    return best


def main():
    rows = row_set()
    assert all(key in vell.marshal.stringTable for key in KEYS)
    ours = bytes(vell.marshal.Save(rows))
    assert vell.marshal.Load(ours) == rows
    cases = {
        "vell.marshal.Save": (vell.marshal.Save, rows),
        "marshal.dumps": (marshal.dumps, rows),
        "pickle.dumps(2)": (lambda r: pickle.dumps(r, 2), rows),
        "vell.marshal.Load": (vell.marshal.Load, ours),
        "marshal.loads": (marshal.loads, marshal.dumps(rows)),
        "pickle.loads(2)": (pickle.loads, pickle.dumps(rows, 2)),
    }
    t = best_times(cases)
    for name, seconds in t.items():
        print(f"{name:20s} {seconds * 1e3:8.2f} ms")
    print(f"stream sizes: ours {len(ours)}, marshal {len(marshal.dumps(rows))}, "
          f"pickle {len(pickle.dumps(rows, 2))} bytes")
    print("\nratios (ours / peer, best of each), target in brackets:")
    goals = [("vell.marshal.Save", "marshal.dumps", 1.2),
             ("vell.marshal.Save", "pickle.dumps(2)", 0.5),
             ("vell.marshal.Load", "marshal.loads", 1.0),
             ("vell.marshal.Load", "pickle.loads(2)", 1 / 1.5)]
    for ours_name, peer, target in goals:
        ratio = t[ours_name] / t[peer]
        print(f"  {ours_name:18s} vs {peer:16s} {ratio:5.2f}x  [<= {target:.2f}x]  "
              f"{verdict(ratio <= target)}")


if __name__ == "__main__":
    main()
