"""Plain-interpreter tests of the OS object: the module imported into this python3."""

import os
import subprocess
import sys

import pytest
import stackless
import vell

TIMEOUT = 60


def pump(frames=1):
    for _ in range(frames):
        vell.os.Pump()


def pump_until(condition, frames=2000):
    """Pumps until condition() holds; fails after frames frames."""
    for _ in range(frames):
        if condition():
            return
        vell.os.Pump()
    assert condition(), "condition not reached after %d frames" % frames


@pytest.fixture(autouse=True)
def quick_frames():
    """Frames sleep at most 5 ms; whatever a test leaves runnable is ended."""
    saved = vell.os.sleeptime
    vell.os.sleeptime = 5
    yield
    pump(2)
    vell.os.sleeptime = saved


@pytest.fixture
def handled():
    """Errors that the pump or a switch reports reach the exception handler, not the log."""
    seen = []
    vell.pyos.exceptionHandler = lambda *args: seen.append(args)
    yield seen
    vell.pyos.exceptionHandler = None


def run_python(code, *args, timeout=TIMEOUT, cwd=None):
    """A separate plain interpreter with our modules, for what ends or marks a process."""
    env = dict(os.environ)
    return subprocess.run([sys.executable, "-c", code, *args], capture_output=True, text=True,
                          timeout=timeout, env=env, cwd=cwd)
