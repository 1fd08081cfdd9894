"""Shared by the background-work tests: frames pumped with bounds, named pipes that hold a worker
in its read until the test lets it go, and the worker threads the kernel lists."""
import os
import time

import pytest
import stackless

import vell


def pump_until(condition, bound=10.0):
    """Pumps frames until condition() holds; the number of frames. Fails after the bound."""
    deadline = time.monotonic() + bound
    frames = 0
    while not condition():
        assert time.monotonic() < deadline, "condition not reached"
        vell.os.Pump()
        frames += 1
    return frames


def start(function, *args):
    """A tasklet running function, run up to its first wait; its outcome fills the dict."""
    outcome = {}

    def body():
        try:
            outcome["value"] = function(*args)
        except BaseException as error:  # noqa: B902 - the test looks at it
            outcome["error"] = error

    tasklet = stackless.tasklet(body)()
    stackless.schedule()
    return tasklet, outcome


class Pipe:
    """A named pipe: a worker reading it blocks in its open until release()."""

    def __init__(self, path):
        self.path = str(path)
        os.mkfifo(self.path)

    def release(self, data=b""):
        fd = os.open(self.path, os.O_WRONLY)
        try:
            os.write(fd, data)
        except BrokenPipeError:
            pass  # the reader saw an empty file and closed first: it was let go all the same
        finally:
            os.close(fd)


@pytest.fixture
def pipes(tmp_path):
    made = []

    def make(name="pipe"):
        pipe = Pipe(tmp_path / ("%s%d" % (name, len(made))))
        made.append(pipe)
        return pipe

    yield make
    for pipe in made:  # a reader a failed test left blocked gets its end of file
        try:
            os.close(os.open(pipe.path, os.O_WRONLY | os.O_NONBLOCK))
        except OSError:
            pass


def reading_from_disk():
    """How many threads the monitor shows loading from disk."""
    return sum(1 for _, status in vell.threadMonitor.GetStatus() if status == 2)


def thread_names():
    names = []
    for task in os.listdir("/proc/self/task"):
        with open("/proc/self/task/%s/comm" % task) as f:
            names.append(f.read().strip())
    return names


def worker_count():
    return sum(1 for name in thread_names() if name.startswith("VeCallbackMan"))


@pytest.fixture
def workers():
    """Restores the worker count after the test."""
    before = worker_count()
    yield
    vell.resMan.SetLoadingThreadCount(before)


@pytest.fixture(autouse=True)
def short_frames():
    """Frames sleep at most a few milliseconds: a frame nobody wakes still comes soon."""
    saved = vell.os.sleeptime
    vell.os.sleeptime = 2
    yield
    vell.os.sleeptime = saved
