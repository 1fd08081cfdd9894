"""Background work from Python against asyncio and a thread pool, in the same run: the round
trip of a background call from a tasklet (WaitUrgent looped) against awaiting
run_in_executor(None, int), and 1,000 tasklets reading 1 KiB files with ReadEntireFileWithYield
against ThreadPoolExecutor(24) with open().read(). Rounds interleave and the best is kept."""
import asyncio
import concurrent.futures
import os
import sys
import tempfile
import time

import stackless

import vell
from benchverdict import verdict

ROUNDS = 7
TRIPS = 300
READERS = 1000


def drive(tasklets):
    while any(t.alive for t in tasklets):
        vell.os.Pump()


def ours_round_trip():
    def loop():
        for _ in range(TRIPS):
            vell.resMan.WaitUrgent()
    t = stackless.tasklet(loop)()
    start = time.perf_counter()
    stackless.schedule()
    drive([t])
    return (time.perf_counter() - start) / TRIPS


def peer_round_trip():
    async def loop():
        run = asyncio.get_running_loop()
        for _ in range(TRIPS):
            await run.run_in_executor(None, int)
    start = time.perf_counter()
    asyncio.run(loop())
    return (time.perf_counter() - start) / TRIPS


def ours_readers(paths):
    streams = [vell.VellFileStream() for _ in paths]
    start = time.perf_counter()
    tasklets = [stackless.tasklet(s.ReadEntireFileWithYield)(p) for s, p in zip(streams, paths)]
    stackless.schedule()
    drive(tasklets)
    return time.perf_counter() - start


def peer_readers(paths, pool):
    def read(p):
        with open(p, "rb") as f:
            return f.read()
    start = time.perf_counter()
    list(pool.map(read, paths))
    return time.perf_counter() - start


def main():
    vell.os.sleeptime = 1  # frames nobody wakes still come within a millisecond
    with tempfile.TemporaryDirectory() as folder, \
            concurrent.futures.ThreadPoolExecutor(24) as pool:
        paths = []
        for i in range(READERS):
            paths.append(os.path.join(folder, "f%d" % i))
            with open(paths[-1], "wb") as f:
                f.write(os.urandom(1024))
        best = {"ours trip": 1e9, "peer trip": 1e9, "ours read": 1e9, "peer read": 1e9}
        for _ in range(ROUNDS):
            best["ours trip"] = min(best["ours trip"], ours_round_trip())
            best["peer trip"] = min(best["peer trip"], peer_round_trip())
            best["ours read"] = min(best["ours read"], ours_readers(paths))
            best["peer read"] = min(best["peer read"], peer_readers(paths, pool))
    trip = best["ours trip"] / best["peer trip"]
    read = best["peer read"] / best["ours read"]
    print("background call round trip  %8.1f us  run_in_executor  %8.1f us" %
          (best["ours trip"] * 1e6, best["peer trip"] * 1e6))
    print("1,000 tasklet reads          %8.1f ms  ThreadPoolExecutor(24) %8.1f ms" %
          (best["ours read"] * 1e3, best["peer read"] * 1e3))
    print("\nRatios (ours / peer):")
    print("  %-58s %5.2fx  (<= 0.6x)  %s" % ("WaitUrgent round trip vs run_in_executor", trip,
                                             verdict(trip <= 0.6)))
    print("  %-58s %5.2fx faster (>= 4x)  %s" % ("1,000 ReadEntireFileWithYield vs pool + read",
                                                 read, verdict(read >= 4)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
