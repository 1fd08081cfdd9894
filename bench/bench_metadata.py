"""Object metadata from Python against the plain peer, in the same run: vell.objectMetadata.Set
then Get of one key on 1,000 live objects against a weakref.WeakKeyDictionary of dicts.
Rounds interleave and the best is kept."""
import sys
import weakref

import vell
from benchverdict import best_times, verdict

OBJECTS = 1000


class Plain:
    __slots__ = ("__weakref__",)


def main():
    ours_objects = [vell.MemStream() for _ in range(OBJECTS)]
    peer_objects = [Plain() for _ in range(OBJECTS)]
    metadata = vell.objectMetadata
    table = weakref.WeakKeyDictionary()

    def ours():
        for obj in ours_objects:
            metadata.Set(obj, "label", "value")
            metadata.Get(obj, "label", "")

    def peer():
        for obj in peer_objects:
            table.setdefault(obj, {})["label"] = "value"
            table.get(obj, {}).get("label", "")

    best = best_times({"ours": (ours, OBJECTS), "peer": (peer, OBJECTS)}, rounds=9)
    ratio = best["ours"] / best["peer"]
    print("objectMetadata Set + Get  %7.1f ns   WeakKeyDictionary of dicts  %7.1f ns" %
          (best["ours"], best["peer"]))
    print("\nRatios (ours / peer):")
    print("  %-58s %5.2fx  (<= 1x)  %s" % ("objectMetadata.Set + Get vs WeakKeyDictionary of dicts",
                                           ratio, verdict(ratio <= 1)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
