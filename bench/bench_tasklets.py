"""Tasklet runtime benchmarks, each against its peer in the same run; prints the ratios.

Run with PYTHONPATH pointing at the build's python folder (scripts/run-benchmarks.sh does)."""
import asyncio
import os
import re
import shutil
import subprocess
import sys
import timeit

import greenlet
import stackless
from benchverdict import verdict

ROUND_TRIPS = 100_000
TASKLETS = 100
SCHEDULES = 100_000
SHORT_TASKLETS = 100_000
REPEATS = 7


def best_pair(ours, peer):
    """Best times of both, measured alternately so that load on the machine hits both alike."""
    ours_times, peer_times = [], []
    for _ in range(REPEATS):
        ours_times.append(timeit.timeit(ours, number=1))
        peer_times.append(timeit.timeit(peer, number=1))
    return min(ours_times), min(peer_times)


def channel_round_trips():
    ping, pong = stackless.channel(), stackless.channel()

    def pinger():
        for i in range(ROUND_TRIPS):
            ping.send(i)
            pong.receive()

    def ponger():
        for _ in range(ROUND_TRIPS):
            pong.send(ping.receive())

    stackless.tasklet(ponger)()
    stackless.tasklet(pinger)()
    stackless.run()


def greenlet_switch_pairs(count=ROUND_TRIPS):
    main = greenlet.getcurrent()

    def partner():
        while True:
            main.switch()

    other = greenlet.greenlet(partner)
    switch = other.switch
    for _ in range(count):
        switch()
    other.throw(greenlet.GreenletExit)


def tasklet_schedules():
    per_tasklet = SCHEDULES // TASKLETS
    schedule = stackless.schedule

    def worker():
        for _ in range(per_tasklet):
            schedule()

    for _ in range(TASKLETS):
        stackless.tasklet(worker)()
    stackless.run()


def asyncio_sleeps():
    per_task = SCHEDULES // TASKLETS

    async def worker():
        for _ in range(per_task):
            await asyncio.sleep(0)

    async def all_workers():
        await asyncio.gather(*(worker() for _ in range(TASKLETS)))

    asyncio.run(all_workers())


def short_tasklets():
    tasklet = stackless.tasklet

    def body():
        pass

    for _ in range(SHORT_TASKLETS):
        tasklet(body)()
    stackless.run()


def short_greenlets():
    make = greenlet.greenlet

    def body():
        pass

    for _ in range(SHORT_TASKLETS):
        make(body).switch()


def compare(title, ours, peer, limit=None):
    """Prints the ratio ours / peer, with its verdict when there is a limit."""
    ours_time, peer_time = best_pair(ours, peer)
    ratio = ours_time / peer_time
    outcome = f"(target <= {limit})  {verdict(ratio <= limit)}" if limit else "(reported)"
    print(f"{title}: tasklets {ours_time * 1e3:.1f} ms, peer {peer_time * 1e3:.1f} ms, "
          f"ratio {ratio:.2f} {outcome}")
    return ratio


# Instructions per operation, counted by callgrind: a run of `count` operations less a run of
# none, so start-up and set-up cancel out.
INSTRUCTION_PROBES = {
    "schedule()": """
import stackless
per = COUNT // 100
def worker():
    for _ in range(per):
        stackless.schedule()
for _ in range(100):
    stackless.tasklet(worker)()
stackless.run()
""",
    "raw greenlet switch pair": """
import greenlet
main = greenlet.getcurrent()
def partner():
    while True:
        main.switch()
other = greenlet.greenlet(partner)
for _ in range(COUNT):
    other.switch()
""",
}


def instructions(code, count):
    collected = re.compile(r"Collected\s*:\s*(\d+)")
    totals = []
    for n in (0, count):
        run = subprocess.run(
            ["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", sys.executable,
             "-c", code.replace("COUNT", str(n))],
            capture_output=True, text=True, env=os.environ)
        found = collected.search(run.stderr)
        if run.returncode != 0 or found is None:
            return None
        totals.append(int(found.group(1)))
    return (totals[1] - totals[0]) / count


def print_instructions():
    if shutil.which("valgrind") is None:
        print("  instructions: not counted (no valgrind)")
        return
    for name, code in INSTRUCTION_PROBES.items():
        per = instructions(code, 20_000)
        text = f"{per:.0f}" if per is not None else "not counted (callgrind failed)"
        print(f"  instructions per {name}: {text}")


def main():
    compare(f"channel round trip x{ROUND_TRIPS} vs greenlet switch pair",
            channel_round_trips, greenlet_switch_pairs, 1.2)
    ratio = compare(f"{SCHEDULES} schedule() across {TASKLETS} tasklets vs asyncio sleep(0)",
                    tasklet_schedules, asyncio_sleeps, 0.2)
    print(f"  tasklets are {1 / ratio:.1f}x faster than asyncio (target >= 5x)")
    # A schedule() is one greenlet switch, the pair two: the ratio's distance below 1 is what
    # the scheduler itself costs above half a pair.
    compare(f"{SCHEDULES} schedule() vs as many raw greenlet switch pairs",
            tasklet_schedules, lambda: greenlet_switch_pairs(SCHEDULES), 0.6)
    print_instructions()
    compare(f"create and run {SHORT_TASKLETS} short tasklets vs greenlets",
            short_tasklets, short_greenlets, 1.1)


if __name__ == "__main__":
    main()
