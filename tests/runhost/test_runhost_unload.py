"""The module's unload at the end of the process, in the host and in a plain interpreter: once,
while the interpreter still exists, and nothing after it ends the process abnormally."""

import os
import subprocess
import sys

import pytest

from conftest import TIMEOUT

UNLOAD_LINE = "[I] vell/Main:Vell module terminating"


def run_plain(host, *switches):
    return subprocess.run([sys.executable, "-c", "import vell", *switches, "/logDebugger"],
                          capture_output=True, text=True, timeout=TIMEOUT, env=dict(os.environ))


def run_host(host, *switches):
    host.script("import sys\ndef run():\n    sys.exit()\n")
    return host.run(*switches, "/logDebugger")


@pytest.mark.parametrize("run", [run_plain, run_host], ids=["python3", "runhost"])
@pytest.mark.parametrize("switches", [(), ("/memoryTracking",), ("/memoryGuards",)],
                         ids=["plain", "memoryTracking", "memoryGuards"])
def test_the_unload_runs_once_before_the_interpreter_ends(host, run, switches):
    result = run(host, *switches)
    assert result.returncode == 0, result.stderr[-2000:]
    lines = result.stderr.splitlines()
    assert [l for l in lines if l == UNLOAD_LINE] == [UNLOAD_LINE]
    if run is run_host:
        # The scripts are shut down first, the interpreter goes after the unload.
        assert lines.index("[I] vell/Python Logs:Finished running vellpy.Shutdown") < \
            lines.index(UNLOAD_LINE)


# A few frames with what grows the library's containers after start-up: a statistics entry, a
# ticker, sleepers, a file logger and a resource load, then the end of the process.
FRAMES = """
import os, stackless, vell
FOLDER = os.path.dirname(os.path.abspath(__file__))
finished = []
def frames(count):
    vell.os.sleeptime = 5  # yielders alone ask for no early frame
    s = vell.synchro
    vell.EnableFileLogging(FOLDER, "r")
    entry = vell.ZorStatisticsEntry()
    entry.name, entry.type = "Test/frames", 1
    vell.statistics.Register(entry)
    ticks = []
    s.tickers.append((lambda: ticks.append(1), "frames ticker"))
    vell.paths.SetSearchPath("res", FOLDER + "/")
    with open(os.path.join(FOLDER, "a.red"), "w") as f:
        f.write("type: VellTestHelperAttributes\\nmyInt: 7\\n")
    loaded = vell.resMan.LoadObject("res:/a.red")
    woken = []
    stackless.tasklet(lambda: woken.append(s.SleepWallclock(20)))()
    for _ in range(count):
        entry.Inc()
        s.Yield()
    s.Sleep(30)
    print("frames", loaded.myInt, len(ticks) >= count, len(woken), flush=True)
    finished.append(True)
"""


# Each runner drives the frames in a tasklet until they finished, then lets the process end.
FRAMES_PLAIN = """
import sys, stackless, vell
sys.path.insert(0, sys.argv[1])
import frames
stackless.tasklet(frames.frames)(10)
while not frames.finished:
    vell.os.Pump()
"""
FRAMES_HOST = """
import runhost, stackless, frames
def main():
    frames.frames(10)
    runhost.PostQuitMessage()
def run():
    stackless.tasklet(main)()
"""


def run_frames_plain(host, *switches):
    return subprocess.run([sys.executable, "-c", FRAMES_PLAIN, host.folder, *switches,
                           "/logDebugger"], capture_output=True, text=True, timeout=TIMEOUT)


def run_frames_host(host, *switches):
    host.script(FRAMES_HOST)
    return host.run(*switches, "/logDebugger")


@pytest.mark.parametrize("run", [run_frames_plain, run_frames_host], ids=["python3", "runhost"])
@pytest.mark.parametrize("switches", [(), ("/memoryTracking",), ("/memoryGuards",)],
                         ids=["plain", "memoryTracking", "memoryGuards"])
def test_frames_that_grow_containers_end_with_the_unload_once(host, run, switches):
    host.script(FRAMES, name="frames.py")
    result = run(host, *switches)
    assert result.returncode == 0, result.stderr[-2000:]
    assert "frames 7 True 1" in result.stdout.splitlines()
    lines = result.stderr.splitlines()
    assert [l for l in lines if l == UNLOAD_LINE] == [UNLOAD_LINE]
    assert not [l for l in lines if "not valid for the heap" in l]


def test_the_unload_takes_the_class_list_out_of_the_registry():
    # Exit functions run last registered first: this one runs after the module's unload.
    code = ("import atexit\n"
            "atexit.register(lambda: print('after', len(vell.classes.GetClassTypes('vell'))))\n"
            "import vell\n"
            "print('before', len(vell.classes.GetClassTypes('vell')))\n")
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                            timeout=TIMEOUT)
    assert result.returncode == 0, result.stderr
    counts = dict(line.split() for line in result.stdout.splitlines())
    assert int(counts["before"]) > 0 and counts["after"] == "0"
