"""Main-loop benchmarks, each against its peer in the same run; prints the ratios.

Run with PYTHONPATH pointing at the build's python folder (scripts/run-benchmarks.sh does)."""
import asyncio
import os
import subprocess
import sys
import tempfile
import timeit

import stackless
import vell

PUMPS = 100_000
SLEEPERS = 1000
FRAMES = 100
STARTS = 10
REPEATS = 7
BUILD = os.path.dirname(os.path.dirname(os.path.abspath(vell.__file__)))
RUNHOST = os.path.join(BUILD, "src", "runhost", "runhost")


def best_pair(ours, peer, repeats=REPEATS):
    """Best times of both, measured alternately so that load on the machine hits both alike."""
    ours_times, peer_times = [], []
    for _ in range(repeats):
        ours_times.append(timeit.timeit(ours, number=1))
        peer_times.append(timeit.timeit(peer, number=1))
    return min(ours_times), min(peer_times)


def idle_pumps():
    vell.os.sleeptime = 0
    pump = vell.os.Pump
    for _ in range(PUMPS):
        pump()


def asyncio_iterations():
    """One loop iteration each: a callback that schedules itself again with call_soon."""
    loop = asyncio.new_event_loop()
    left = [PUMPS]

    def again():
        left[0] -= 1
        if left[0]:
            loop.call_soon(again)
        else:
            loop.stop()

    loop.call_soon(again)
    loop.run_forever()
    loop.close()


def synchro_wakes():
    """SLEEPERS tasklets sleeping 0 ms, woken by FRAMES frames."""
    vell.os.sleeptime = 0
    sleep = vell.synchro.Sleep

    def sleeper():
        for _ in range(FRAMES):
            sleep(0)

    for _ in range(SLEEPERS):
        stackless.tasklet(sleeper)()
    pump = vell.os.Pump
    while stackless.getruncount() > 1 or vell.synchro.sleepers:
        pump()


def asyncio_sleeps():
    async def sleeper():
        for _ in range(FRAMES):
            await asyncio.sleep(1e-6)

    async def all_sleepers():
        await asyncio.gather(*(sleeper() for _ in range(SLEEPERS)))

    asyncio.run(all_sleepers())


def runhost_starts():
    """The whole host: start-up, autoexec.run() ending the run, script shutdown, exit."""
    with tempfile.TemporaryDirectory() as folder:
        with open(os.path.join(folder, "autoexec.py"), "w") as f:
            f.write("import sys\ndef run():\n    sys.exit(0)\n")
        for _ in range(STARTS):
            subprocess.run([RUNHOST, "lib=" + folder], check=True, capture_output=True, timeout=60)


def python_imports():
    # Without site, Debian's packages (greenlet) come through the path, as the host has them.
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [os.path.dirname(vell.__file__), "/usr/lib/python3/dist-packages"]))
    for _ in range(STARTS):
        subprocess.run([sys.executable, "-S", "-c", "import vell"], check=True, env=env,
                       capture_output=True, timeout=60)


def compare(title, ours, peer, per, limit, faster=False):
    ours_time, peer_time = best_pair(ours, peer)
    ratio = ours_time / peer_time
    met = (1 / ratio >= limit) if faster else ratio <= limit
    target = f">= {limit}x faster" if faster else f"<= {limit}x"
    print(f"{title}: ours {ours_time / per * 1e6:.2f} us, peer {peer_time / per * 1e6:.2f} us, "
          f"ratio {ratio:.2f}" + (f" ({1 / ratio:.1f}x faster)" if faster else "") +
          f" (target {target}) {'ok' if met else 'MISSED'}")


def main():
    compare("idle vell.os.Pump() vs one asyncio loop iteration (call_soon)",
            idle_pumps, asyncio_iterations, PUMPS, 1.0)
    compare(f"Synchro wake ({SLEEPERS} tasklets sleeping 0 ms, {FRAMES} frames) "
            "vs await asyncio.sleep(1e-6)", synchro_wakes, asyncio_sleeps, SLEEPERS * FRAMES,
            3.0, faster=True)
    if os.path.exists(RUNHOST):
        compare('runhost start to exit vs python3 -S -c "import vell"', runhost_starts,
                python_imports, STARTS, 1.5)


if __name__ == "__main__":
    main()
