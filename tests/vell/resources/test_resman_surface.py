"""What scripts see of the resource manager and the thread monitor, in a plain interpreter."""
import os
import subprocess
import sys
import textwrap

import pytest
import stackless

import vell
from conftest import pipes, pump_until, start, thread_names, worker_count  # noqa: F401

R = vell.resMan
P = vell.paths

# name: (kind, writable, default)
MEMBERS = {
    "loadObjectCacheEnabled": (bool, True, True),
    "loadObjectTimeSlice": (float, True, 0.005),
    "mainThreadTimeSlice": (float, True, 0.005),
    "mainThreadMaxTime": (float, True, None),
    "backgroundLoadMemoryBudget": (int, True, 268435456),
    "backgroundLoadMemoryInUse": (int, False, 0),
    "pendingLoads": (int, False, None),
    "pendingPrepares": (int, False, None),
    "preparesHandledLastTick": (int, False, None),
    "preparesHandledPerTickMax": (int, True, None),
    "preparesHandledTotal": (int, False, None),
    "maxAllowedInPrepareQueue": (int, True, 256),
    "loadQueueTimeAverage": (float, False, None),
    "loadQueueTimeMax": (float, False, None),
    "prepareQueueTimeAverage": (float, False, None),
    "prepareQueueTimeMax": (float, False, None),
}


@pytest.mark.parametrize("name", sorted(MEMBERS))
def test_members_have_their_kind_access_and_default(name):
    kind, writable, default = MEMBERS[name]
    fresh = vell.VellResMan()  # made from Python: no queues, the constructor's values
    value = getattr(fresh, name)
    assert type(value) is kind
    if default is not None:
        assert value == pytest.approx(default)
    if writable:
        setattr(fresh, name, value)
    else:
        with pytest.raises(Exception):
            setattr(fresh, name, value)


def test_a_resman_made_from_python_has_no_queues_and_does_nothing():
    fresh = vell.VellResMan()
    assert fresh.pendingLoads == 0 and fresh.pendingPrepares == 0
    assert fresh.Wait() is None
    fresh.ResetQueueStats()
    fresh.SetLoadingThreadCount(3)
    fresh.SetLoadingThreadPriority(1)
    fresh.SetUrgentResourceLoads(True)


def test_wait_on_main_returns_when_idle_and_refuses_to_block_when_loads_wait(pipes):  # noqa: F811
    assert R.Wait() is None
    with pytest.raises(RuntimeError, match="^This tasklet cannot block$"):
        R.WaitUrgent()
    pipe = pipes()
    reader, _ = start(lambda: P.GetFileContentsWithYield(pipe.path))
    with pytest.raises(RuntimeError, match="^This tasklet cannot block$"):
        R.Wait()
    pipe.release()
    pump_until(lambda: not reader.alive)


def test_wait_in_a_tasklet_returns_after_every_earlier_read(pipes):  # noqa: F811
    held = [pipes() for _ in range(3)]
    readers = [start(lambda p=p: P.GetFileContentsWithYield(p.path))[0] for p in held]
    waiter, outcome = start(R.Wait)
    for _ in range(5):
        vell.os.Pump()
    assert waiter.alive and not outcome  # the fence cannot pass the held reads
    for pipe in held:
        pipe.release()
    pump_until(lambda: not waiter.alive)
    assert outcome == {"value": None}
    pump_until(lambda: not any(r.alive for r in readers))


def test_wait_urgent_in_a_tasklet_returns():
    waiter, outcome = start(R.WaitUrgent)
    pump_until(lambda: not waiter.alive)
    assert outcome == {"value": None}


@pytest.mark.parametrize("count, workers", [(0, 1), (64, 32), (3, 3)])
def test_set_loading_thread_count(count, workers):
    before = worker_count()
    try:
        R.SetLoadingThreadCount(count)
        assert worker_count() == workers
        names = sorted(n for n in thread_names() if n.startswith("VeCallbackMan"))
        # The kernel keeps 15 bytes of a name: "VeCallbackMan_10" lists as "VeCallbackMan_1".
        expected = ["VeCallbackMan"] if workers == 1 else \
            sorted(("VeCallbackMan_%d" % i)[:15] for i in range(workers))
        assert names == expected
    finally:
        R.SetLoadingThreadCount(before)


def test_methods_and_signatures_check_their_arguments():
    with pytest.raises(TypeError):
        R.Wait(1)
    with pytest.raises(TypeError):
        R.SetLoadingThreadCount("x")
    with pytest.raises(TypeError):
        vell.threadMonitor.GetStatus(1)
    assert R.Wait.__doc__ == "Waits for currently scheduled resource loads to finish"
    assert ("If the constructor with the \nsame name is already registered, the new function "
            "will override the old one.") in R.RegisterResourceConstructor.__doc__


def test_thread_monitor_lists_every_thread_in_ascending_order_with_its_docstring():
    status = vell.threadMonitor.GetStatus()
    ids = [i for i, _ in status]
    assert ids == sorted(ids) and len(ids) >= worker_count()
    assert all(isinstance(i, int) and s in (0, 1, 2, 3) for i, s in status)
    assert vell.threadMonitor.GetStatus.__doc__.startswith(
        "Returns the status of all known threads as a list of tuples containing\nthread ID")
    assert vell.VellThreadMonitor().GetStatus() == []


def test_exit_with_a_hundred_reads_in_flight_is_clean(tmp_path):
    for i in range(100):
        (tmp_path / ("f%d" % i)).write_bytes(os.urandom(1 << 16))
    script = textwrap.dedent("""
        import os, sys, stackless, vell
        folder = sys.argv[1]
        for name in os.listdir(folder):
            stackless.tasklet(vell.paths.GetFileContentsWithYield)(os.path.join(folder, name))
        stackless.schedule()
        vell.os.Pump()
    """)
    done = subprocess.run([sys.executable, "-c", script, str(tmp_path)], timeout=10,
                          env=dict(os.environ), capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
