"""The object cache and resources by path from Python, in the same run: vell.motherLode.Lookup
of a live key among 10,000 against dict[key]; a GetResource hit against a Python loader that
normalises the path and reads a dict; 1,000 tasklets each getting its own 1 KiB ".txt", then one
vell.resMan.Wait() for them all, against ThreadPoolExecutor(24) with open().read(). Rounds interleave and
the best is kept."""
import concurrent.futures
import os
import sys
import tempfile
import time

import stackless

import vell
from bench_resources import peer_readers
from benchverdict import best_times, verdict

KEYS = 10000
LOOKUPS = 200000
FILES = 1000


def lookups():
    objects = [vell.MemStream() for _ in range(KEYS)]  # held: every entry stays live
    keys = ["res:/dir/object%05d.red" % i for i in range(KEYS)]
    plain = dict(zip(keys, objects))
    for key, obj in plain.items():
        vell.motherLode.Insert(key, obj)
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
    return best


def resource_hits():
    held = vell.resMan.GetResource("res:/Dir/abcdefgh.vellasync")
    spelling = "res:\\dir\\ABCDEFGH.vellasync"
    table = {"res:/dir/abcdefgh.vellasync": held}

    def python_loader(path):
        return table[path.replace("\\", "/").lower()]

    get = vell.resMan.GetResource
    best = best_times({"ours": (lambda: [get(spelling) for _ in range(20000)], 20000),
                       "peer": (lambda: [python_loader(spelling) for _ in range(20000)], 20000)},
                      rounds=7)
    del held
    vell.motherLode.clear()
    return best


def text_loads(folder, pool):
    paths = []
    for i in range(FILES):
        paths.append(os.path.join(folder, "f%d.txt" % i))
        with open(paths[-1], "wb") as f:
            f.write(os.urandom(1024))

    def ours():
        vell.motherLode.clear()
        got = []

        def body(path):
            got.append(vell.resMan.GetResource(path))

        start = time.perf_counter()
        tasklets = [stackless.tasklet(body)(p) for p in paths]
        tasklets.append(stackless.tasklet(vell.resMan.Wait)())  # after every read queued
        while any(t.alive for t in tasklets):
            vell.os.Pump()
        return time.perf_counter() - start

    best = {"ours": 1e9, "peer": 1e9}
    for _ in range(5):
        best["ours"] = min(best["ours"], ours())
        best["peer"] = min(best["peer"], peer_readers(paths, pool))
    vell.motherLode.clear()
    return best


def main():
    vell.os.sleeptime = 1
    found = lookups()
    hits = resource_hits()
    with tempfile.TemporaryDirectory() as folder, \
            concurrent.futures.ThreadPoolExecutor(24) as pool:
        loads = text_loads(folder, pool)
    print("motherLode.Lookup hit  %7.1f ns   dict[key]  %7.1f ns" % (found["ours"], found["peer"]))
    print("GetResource hit        %7.1f ns   Python loader  %7.1f ns" % (hits["ours"], hits["peer"]))
    print("1,000 text resources   %7.1f ms   ThreadPoolExecutor(24)  %7.1f ms" %
          (loads["ours"] * 1e3, loads["peer"] * 1e3))
    lookup = found["ours"] / found["peer"]
    hit = hits["ours"] / hits["peer"]
    faster = loads["peer"] / loads["ours"]
    print("\nRatios (ours / peer):")
    print("  %-58s %5.2fx  (<= 3x)  %s" % ("motherLode.Lookup hit among 10,000 vs dict[key]",
                                           lookup, verdict(lookup <= 3)))
    print("  %-58s %5.2fx  (<= 1.2x)  %s" % ("GetResource hit vs a normalising Python loader", hit,
                                             verdict(hit <= 1.2)))
    print("  %-58s %5.2fx faster (>= 4x)  %s" % ("1,000 .txt resources + Wait vs pool + read",
                                                 faster, verdict(faster >= 4)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
