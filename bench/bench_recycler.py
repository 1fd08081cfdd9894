"""The recycler handing out an instance from a warm pool (the drop pools it again) against a
fresh LoadObject of the same file from its cached builder, and against a Python dict-of-lists pool
(pop, append), in the same run. Rounds interleave and the best is kept."""
import sys
import tempfile

import vell
from benchverdict import best_times, verdict

ROUNDS = 20000
PATH = "res:/graph.red"
GRAPH = (b"type: VellTestHelperAttributes\nmyString: a name\nmyInt: 7\nmyFloat: 1.5\n"
         b"myVector:\n" + b"".join(b"- {type: VellTestHelperAttributes, myInt: %d}\n" % i
                                   for i in range(3)))


def main():
    saved = vell.paths.GetAllSearchPaths()
    with tempfile.TemporaryDirectory() as root:
        with open(root + "/graph.red", "wb") as f:
            f.write(GRAPH)
        vell.paths.SetSearchPath("res", root + "/")
        recycler = vell.VellObjectRecycler()
        recycle = recycler.RecycleOrLoad
        load = vell.resMan.LoadObject
        recycle(PATH)  # loaded once and dropped: the pool is warm from here
        assert recycler.GetInfo()[0][5] == 1
        pool = {PATH: [load(PATH)]}

        def ours():
            for _ in range(ROUNDS):
                recycle(PATH)

        def loaded():
            for _ in range(ROUNDS):
                load(PATH)

        def python_pool():
            for _ in range(ROUNDS):
                instances = pool[PATH]
                obj = instances.pop()
                instances.append(obj)

        best = best_times({"ours": (ours, ROUNDS), "load": (loaded, ROUNDS),
                           "dict": (python_pool, ROUNDS)}, rounds=7)
        recycler.Clear()
        vell.resMan.loadObjectCache.ClearCached()
    vell.paths.ClearSearchPaths()
    for key, value in saved.items():
        vell.paths.SetSearchPath(key, value)
    print("RecycleOrLoad (warm pool) %7.1f ns   LoadObject (cached builder) %7.1f ns   "
          "dict-of-lists pool %7.1f ns" % (best["ours"], best["load"], best["dict"]))
    vs_load = best["ours"] / best["load"]
    vs_dict = best["ours"] / best["dict"]
    print("\nRatios (ours / peer):")
    print("  %-58s %5.2fx  (<= 0.2x) %s" % ("RecycleOrLoad from a warm pool vs LoadObject",
                                            vs_load, verdict(vs_load <= 0.2)))
    print("  %-58s %5.2fx  (<= 3x)   %s" % ("RecycleOrLoad from a warm pool vs a dict of lists",
                                            vs_dict, verdict(vs_dict <= 3)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
