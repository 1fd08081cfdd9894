"""Background calls from tasklets in a plain interpreter pumped by vell.os.Pump()."""
import threading
import time

import stackless

import vell
from conftest import pump_until, reading_from_disk, start

P = vell.paths


def test_calls_run_inline_on_the_main_tasklet_and_under_a_block_trap(tmp_path):
    (tmp_path / "f").write_bytes(b"inline")
    assert P.GetFileContentsWithYield(str(tmp_path / "f")).Read() == b"inline"

    def trapped():
        stackless.getcurrent().block_trap = True
        try:
            return P.GetFileContentsWithYield(str(tmp_path / "f")).Read()
        finally:
            stackless.getcurrent().block_trap = False

    tasklet, outcome = start(trapped)
    assert outcome == {"value": b"inline"}  # done before any frame: it never waited


def test_other_tasklets_run_while_one_waits_and_its_result_comes_one_frame_later(pipes):
    pipe = pipes()
    reader, outcome = start(lambda: P.GetFileContentsWithYield(pipe.path))
    ticks = []

    def ticker():
        while not outcome:
            ticks.append(vell.os.framesTotal)
            vell.synchro.Yield()

    stackless.tasklet(ticker)()
    pump_until(lambda: len(ticks) >= 5)
    assert not outcome and reader.alive
    pipe.release(b"x")
    pump_until(lambda: vell.resMan.preparesHandledTotal > 0 and vell.resMan.pendingPrepares == 0)
    assert reader.alive  # the completion was sent; the tasklet runs in the next frame
    vell.os.Pump()
    assert reader.alive  # it received, then yields one more frame
    vell.os.Pump()
    assert not reader.alive
    assert "error" in outcome or "value" in outcome


def test_a_kill_before_a_worker_takes_the_call_cancels_it(pipes, workers):
    vell.resMan.SetLoadingThreadCount(1)
    busy, second = pipes(), pipes()
    blocker, _ = start(lambda: P.GetFileContentsWithYield(busy.path))
    pump_until(lambda: reading_from_disk() == 1)  # the only worker is held
    waiter, outcome = start(lambda: P.GetFileContentsWithYield(second.path))
    waiter.kill()
    pump_until(lambda: not waiter.alive)
    assert str(outcome["error"]) == "Tasklet killed"
    busy.release()
    pump_until(lambda: not blocker.alive)
    pump_until(lambda: vell.resMan.pendingLoads == 0)
    assert reading_from_disk() == 0  # nobody waits in the second pipe: Execute never ran


def test_a_kill_during_execute_returns_after_it_without_a_completion(pipes):
    pipe = pipes()
    waiter, outcome = start(lambda: P.GetFileContentsWithYield(pipe.path))
    pump_until(lambda: reading_from_disk() == 1)
    released = threading.Event()

    def release_later():
        time.sleep(0.05)
        released.set()
        pipe.release(b"late")

    helper = threading.Thread(target=release_later)
    helper.start()
    handled = vell.resMan.preparesHandledTotal
    waiter.kill()
    # After its one more frame the tasklet waits out the running read, the interpreter lock let
    # go, so this thread's helper can finish it.
    pump_until(lambda: not waiter.alive)
    assert released.is_set()
    helper.join()
    assert str(outcome["error"]) == "Tasklet killed"
    for _ in range(3):
        vell.os.Pump()
    assert vell.resMan.preparesHandledTotal == handled  # no completion ever ran
    assert vell.resMan.pendingPrepares == 0


def test_two_hundred_tasklets_reading_one_file_get_identical_bytes(tmp_path):
    data = bytes(range(256)) * 64
    (tmp_path / "shared").write_bytes(data)
    runs = [start(lambda: P.GetFileContentsWithYield(str(tmp_path / "shared")).Read())
            for _ in range(200)]
    pump_until(lambda: not any(tasklet.alive for tasklet, _ in runs))
    assert all(outcome == {"value": data} for _, outcome in runs)
