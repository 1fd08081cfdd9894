"""The frame-time watchdog: a frame longer than frameTimeTimeout is logged once a period and,
with a crash reporter, runs the diagnostics module once until the timeout is written again;
0 stops it; under a debugger (here a tracer) it is stopped every frame. Each case is a process
of its own (the watchdog is a thread of the OS object)."""

import json
import os
import subprocess
import sys

import pytest
import vell

from conftest import TIMEOUT, run_python

TIMED_OUT = "2 vell/Main: Watch dog FrameTime timed out"

SCRIPT = r"""
import json, sys, time, types, vell, vell_testfixtures as fx
calls = []
if "--status" in sys.argv:
    status = types.ModuleType("pythonstatus")
    status.pythonstatus = lambda: calls.append(1)
    sys.modules["pythonstatus"] = status
else:
    sys.modules["pythonstatus"] = None  # the shipped one sits beside vell: this run has none
if "--crashes" in sys.argv:
    fx.FakeCrashReporterInstall()
fx.LogLines()
os = vell.os
os.sleeptime = 5

def timeouts():
    return sum(line == "2 vell/Main: Watch dog FrameTime timed out" for line in fx.LogLines())

def hang(seconds):
    time.sleep(seconds)  # no frame: no heartbeat
    os.Pump()

report = {}
os.Pump()
os.frameTimeTimeout = 200
report["value"] = os.frameTimeTimeout
for _ in range(10):
    os.Pump()
report["quiet"] = timeouts()
hang(0.7)
report["hung"] = timeouts()
os.frameTimeTimeout = 0
hang(0.7)
report["stopped"] = timeouts()
os.frameTimeTimeout = 200  # the same value again re-arms the diagnostics
hang(0.5)
os.frameTimeTimeout = 0
report["calls"] = len(calls)
report["lines"] = [l for l in fx.LogLines() if "ython" in l and "/Main: " in l]
print(json.dumps(report))
"""

DIAGNOSTICS = "0 vell/Main: Running Python diagnostics for freeze detection"


@pytest.mark.parametrize("flags,calls,lines", [
    (["--crashes", "--status"], 2, [DIAGNOSTICS, "0 vell/Main: Calling pythonstatus",
                                    "0 Vell/Main: Calling pythonstatus - done"] * 2),
    (["--status"], 0, []),
    (["--crashes"], 0, [DIAGNOSTICS, "3 vell/Main: Failed to import pythonstatus module"] * 2),
])
def test_a_long_frame_is_reported_once_a_period_and_diagnosed_once(flags, calls, lines):
    result = run_python(SCRIPT, *flags)
    assert result.returncode == 0, result.stderr
    got = json.loads(result.stdout)
    assert got["value"] == 200
    assert got["quiet"] == 0, "frames inside the period are no hang"
    assert 2 <= got["hung"] <= 4, "700 ms without a beat: once for each 200 ms period"
    assert got["stopped"] == got["hung"], "0 stops the watchdog"
    assert got["calls"] == calls
    assert got["lines"] == lines
    if "--status" not in flags and "--crashes" in flags:
        assert "ModuleNotFoundError: import of pythonstatus halted" in result.stderr, (
            "printed as unraisable")


def test_a_timeout_that_is_not_an_int_changes_nothing():
    before = vell.os.frameTimeTimeout
    with pytest.raises(TypeError):
        vell.os.frameTimeTimeout = "200"
    assert vell.os.frameTimeTimeout == before == 0


def test_under_a_debugger_the_first_frame_stops_the_watchdog():
    result = subprocess.run(["strace", "-f", "-o", "/dev/null", sys.executable, "-c", SCRIPT,
                             "--crashes", "--status"], capture_output=True, text=True,
                            timeout=TIMEOUT, env=dict(os.environ))
    assert result.returncode == 0, result.stderr
    got = json.loads(result.stdout)
    # (The script's last write re-arms it until the next frame: that phase is not looked at.)
    assert (got["quiet"], got["hung"], got["stopped"]) == (0, 0, 0)


def test_the_property_is_described():
    assert vell.GetClassInfo()["VellOS"][2]["frameTimeTimeout"]["description"] == (
        "Time out value, in milliseconds, for frame time. If frame time exceeds the given\n"
        "time out value the process is assumed to be hanging and will be treated as a crash.\n"
        "Set this value to 0 to disable hang detection altogether.")
