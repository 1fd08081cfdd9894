"""Black file benchmark: writing and reading a root whose myVector holds 100,000
VellTestHelperAttributes (myString one of 1,000 texts, myInt, myFloat, myDouble), against
pickle protocol 5 of the same graph as plain Python objects.

Run by scripts/run-benchmarks.sh with the benchmark build's python folder on PYTHONPATH. The
rounds are interleaved and the best of each is kept. Each line prints ours / peer and ok or
MISSED against its target.
"""
import pickle

import vell
from benchverdict import best_times, verdict

ROUNDS = 5
N = 100_000


class Item:
    def __init__(self, i):
        self.myString = f"text {i % 1000}"
        self.myInt = i
        self.myFloat = i * 0.5
        self.myDouble = i * 0.25


class Root:
    def __init__(self):
        self.myVector = [Item(i) for i in range(N)]


def graph():
    root = vell.VellTestHelperAttributes()
    items = root.myVector
    for i in range(N):
        item = vell.VellTestHelperAttributes()
        item.myString = f"text {i % 1000}"
        item.myInt = i
        item.myFloat = i * 0.5
        item.myDouble = i * 0.25
        items.append(item)
    return root


def main():
    root = graph()
    peer = Root()
    writer = vell.BlackWriter()
    reader = vell.BlackReader()

    def write():
        writer.WriteObjectToStream(root, vell.MemStream())

    stream = vell.MemStream()
    writer.WriteObjectToStream(root, stream)
    pickled = pickle.dumps(peer, protocol=5)

    def read():
        stream.Seek(0, 0)
        reader.CreateObjectFromStream(stream)

    back = (stream.Seek(0, 0), reader.CreateObjectFromStream(stream))[1]
    assert len(back.myVector) == N and back.myVector[N - 1].myString == "text 999"
    cases = {
        "BlackWriter write": (write, N),
        "pickle.dumps": (lambda: pickle.dumps(peer, protocol=5), N),
        "BlackReader create": (read, N),
        "pickle.loads": (lambda: pickle.loads(pickled), N),
    }
    best = best_times(cases, ROUNDS)
    for name, ns in best.items():
        print(f"{name:24s} {ns:9.1f} ns per object")
    print("\nratios ours / peer (best of each), target in brackets:")
    for ours, other, target in (("BlackWriter write", "pickle.dumps", 0.30),
                                ("BlackReader create", "pickle.loads", 0.33)):
        ratio = best[ours] / best[other]
        print(f"  {ours:20s} vs {other:14s} {ratio:5.2f}x  [<= {target:.2f}x]  "
              f"{verdict(ratio <= target)}")


if __name__ == "__main__":
    main()
