"""The object cache from Python against a dict, in the same run: vell.motherLode.Lookup of a
live key among 10,000 against dict[key]. Rounds interleave and the best is kept."""
import sys

import vell
from benchverdict import best_times, verdict

KEYS = 10000
LOOKUPS = 200000


def main():
    objects = [vell.MemStream() for _ in range(KEYS)]  # held: every entry stays live
    keys = ["res:/dir/object%05d.red" % i for i in range(KEYS)]
    plain = {}
    for key, obj in zip(keys, objects):
        vell.motherLode.Insert(key, obj)
        plain[key] = obj
    probe = [keys[(i * 7919) % KEYS] for i in range(LOOKUPS)]
    lookup = vell.motherLode.Lookup

    def ours():
        for key in probe:
            lookup(key)

    def peer():
        for key in probe:
            plain[key]

    best = best_times({"ours": (ours, LOOKUPS), "peer": (peer, LOOKUPS)}, rounds=7)
    vell.motherLode.clear()
    ratio = best["ours"] / best["peer"]
    print("motherLode.Lookup hit  %7.1f ns   dict[key]  %7.1f ns" % (best["ours"], best["peer"]))
    print("\nRatios (ours / peer):")
    print("  %-58s %5.2fx  (<= 3x)  %s" % ("motherLode.Lookup hit among 10,000 vs dict[key]",
                                           ratio, verdict(ratio <= 3)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
