"""Shared fixtures of the stream and path tests: a temporary tree, search paths restored after
each test, and a tasklet runner that delivers the background calls' completions."""
import ctypes
import time

import pytest
import stackless

import vell

# The frame pump delivers worker completions under the host; here the tests do, through the
# tasklet runtime's own entry (a PyDLL call keeps the interpreter lock).
_runtime = ctypes.PyDLL(stackless.__file__)
_runtime.PyStacklessIoDispatchEvents.argtypes = [ctypes.c_char_p]
_runtime.PyStacklessIoDispatchEvents.restype = ctypes.c_int


def dispatch_io_completions():
    """Delivers the completions of finished background calls; the number of tasklets woken."""
    return _runtime.PyStacklessIoDispatchEvents(b"tests")


@pytest.fixture
def tree(tmp_path):
    """A temporary directory; pytest removes it."""
    return tmp_path


@pytest.fixture(autouse=True)
def saved_search_paths():
    """Every test leaves the search paths as it found them."""
    saved = vell.paths.GetAllSearchPaths()
    yield
    vell.paths.ClearSearchPaths()
    for key, value in saved.items():
        vell.paths.SetSearchPath(key, value)


def run_in_tasklet(function, *args, timeout=20.0):
    """Runs function in a tasklet until it ends, pumping frames; its result or error."""
    outcome = {}

    def body():
        try:
            outcome["value"] = function(*args)
        except BaseException as error:  # noqa: B902 - handed to the caller
            outcome["error"] = error

    worker = stackless.tasklet(body)()
    stackless.schedule()  # it runs up to its first wait before any frame sleeps
    deadline = time.monotonic() + timeout
    while worker.alive:
        if time.monotonic() > deadline:
            worker.kill()
            raise TimeoutError("tasklet did not finish")
        vell.os.Pump()  # the frame: completions from the workers, then the tasklets
    return outcome
