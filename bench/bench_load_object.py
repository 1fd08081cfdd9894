"""Loading an object file whose builder is cached against pickle.loads of a twin made of
__slots__ classes, in the same run: both build the same small graph afresh each time (one object
with text, numbers and a list of three children). Rounds interleave and the best is kept."""
import pickle
import sys
import tempfile

import vell
from benchverdict import best_times, verdict

LOADS = 20000
GRAPH = (b"type: VellTestHelperAttributes\nmyString: a name\nmyInt: 7\nmyFloat: 1.5\n"
         b"myVector:\n" + b"".join(b"- {type: VellTestHelperAttributes, myInt: %d}\n" % i
                                   for i in range(3)))


class Twin:
    __slots__ = ("myString", "myInt", "myFloat", "myVector")

    def __init__(self, myString="", myInt=0, myFloat=0.0, myVector=None):
        self.myString = myString
        self.myInt = myInt
        self.myFloat = myFloat
        self.myVector = myVector if myVector is not None else []


def main():
    saved = vell.paths.GetAllSearchPaths()
    with tempfile.TemporaryDirectory() as root:
        with open(root + "/graph.red", "wb") as f:
            f.write(GRAPH)
        vell.paths.SetSearchPath("res", root + "/")
        load = vell.resMan.LoadObject
        assert load("res:/graph.red").myVector[2].myInt == 2  # parsed once, cached from here
        pickled = pickle.dumps(Twin("a name", 7, 1.5, [Twin(myInt=i) for i in range(3)]),
                               protocol=pickle.HIGHEST_PROTOCOL)
        loads = pickle.loads

        def ours():
            for _ in range(LOADS):
                load("res:/graph.red")

        def peer():
            for _ in range(LOADS):
                loads(pickled)

        best = best_times({"ours": (ours, LOADS), "peer": (peer, LOADS)}, rounds=7)
        vell.resMan.loadObjectCache.ClearCached()
    vell.paths.ClearSearchPaths()
    for key, value in saved.items():
        vell.paths.SetSearchPath(key, value)
    ratio = best["ours"] / best["peer"]
    print("LoadObject (cached builder) %7.1f ns   pickle.loads %7.1f ns" % (best["ours"],
                                                                          best["peer"]))
    print("\nRatios (ours / peer):")
    print("  %-58s %5.2fx  (<= 2x)  %s" % ("LoadObject from a cached builder vs pickle.loads",
                                           ratio, verdict(ratio <= 2)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
