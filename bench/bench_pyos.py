"""The Python side in the frame, each against its peer in the same run; prints the ratios.

Run with PYTHONPATH pointing at the build's python folder (scripts/run-benchmarks.sh does)."""
import os
import subprocess
import sys

import vell
from benchverdict import verdict

ROUNDS = 100_000
PRINTS = 200_000
REPEATS = 5
SCRIPTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src", "runhost",
                       "scripts")

# One process each: the switch callback is installed by importing vell, so the peer is the same
# tasklet layer and class in a process that never imports it. Both run the ping-pong in the
# bounded run.
PING_PONG = """
import sys, time
sys.path.insert(0, %r)
if sys.argv[1] == "accounted":
    import vell
    vell.pyos.taskletTimer.timesliceWarning = 200  # the simple mode, checks on
import stackless, vellpy
make = lambda f: vellpy.TaskletExt("bench", f)
channel = stackless.channel()
def ping():
    for _ in range(%d):
        channel.send(None)
def pong():
    for _ in range(%d):
        channel.receive()
best = None
for _ in range(%d):
    a, b = make(ping), make(pong)
    a(); b()
    start = time.perf_counter()
    stackless.run(timeout=10 ** 12)
    elapsed = time.perf_counter() - start
    best = elapsed if best is None else min(best, elapsed)
print(best)
""" % (SCRIPTS, ROUNDS, ROUNDS, REPEATS)

# print() of a short line through the engine's sys.stdout and through Python's own, both to the
# null device (the process's stdout is it).
PRINTING = """
import sys, time
import vell
def timed(stream):
    start = time.perf_counter()
    for _ in range(%d):
        print("a short line of text", file=stream)
    stream.flush()
    return time.perf_counter() - start
ours = min(timed(sys.stdout) for _ in range(%d))
peer = min(timed(sys.__stdout__) for _ in range(%d))
print(ours, peer, file=sys.stderr)
""" % (PRINTS, REPEATS, REPEATS)


def run(code, *args):
    env = dict(os.environ)
    result = subprocess.run([sys.executable, "-c", code, *args], capture_output=True, text=True,
                            env=env, timeout=600, check=True)
    return result


def report(title, ours, peer, per, limit):
    ratio = ours / peer
    print(f"{title}: ours {ours / per * 1e6:.3f} us, peer {peer / per * 1e6:.3f} us, "
          f"ratio {ratio:.2f} (target <= {limit}x) {verdict(ratio <= limit)}")


def main():
    ours = min(float(run(PING_PONG, "accounted").stdout) for _ in range(3))
    peer = min(float(run(PING_PONG, "bare").stdout) for _ in range(3))
    report("channel ping-pong in the bounded run with switch accounting vs without", ours, peer,
           ROUNDS, 1.4)
    with open(os.devnull, "w") as null:
        result = subprocess.run([sys.executable, "-c", PRINTING], stdout=null,
                                stderr=subprocess.PIPE, text=True, timeout=600, check=True)
    ours, peer = map(float, result.stderr.split())
    report("print() of a short line through sys.stdout vs Python's own stdout (null device)",
           ours, peer, PRINTS, 1.5)


if __name__ == "__main__":
    main()
