"""The stackless module in a plain interpreter: tasklets, the run queue, kills and errors."""
import gc
import subprocess
import sys
import threading

import greenlet
import pytest
import stackless


def test_main_tasklet():
    main = stackless.getmain()
    assert stackless.getcurrent() is main
    assert main.is_main and main.alive and main.scheduled and not main.blocked
    assert main.id == 0
    assert main.block_trap is False
    assert "main" in repr(main)


def test_run_queue_is_fifo_and_counts_main():
    order = []

    def worker(name):
        for step in range(3):
            order.append((name, step))
            stackless.schedule()

    tasklets = [stackless.tasklet(worker)(name) for name in "abc"]
    assert stackless.getruncount() == 4
    assert [t.id for t in tasklets] == sorted(t.id for t in tasklets)
    assert all(t.scheduled and t.alive for t in tasklets)
    stackless.run()
    assert order == [(name, step) for step in range(3) for name in "abc"]
    assert not any(t.alive for t in tasklets)


def test_tasklets_started_by_one_another_do_not_nest():
    # Each tasklet's first run follows another tasklet's switch; none may start on top of the
    # stack (and recursion depth) of the one before it.
    count = 5 * sys.getrecursionlimit()
    done = []

    def worker():
        stackless.schedule()
        done.append(1)

    for _ in range(count):
        stackless.tasklet(worker)()
    stackless.run()
    assert len(done) == count


def test_main_schedule_lets_others_run_once():
    order = []

    def worker():
        order.append("worker")
        stackless.schedule()
        order.append("worker again")

    stackless.tasklet(worker)()
    stackless.schedule()
    order.append("main")
    stackless.schedule()
    assert order == ["worker", "main", "worker again"]


def test_runcount_inside_a_run_counts_the_waiting_main():
    seen = []
    stackless.tasklet(lambda: seen.append(stackless.getruncount()))()
    stackless.tasklet(lambda: None)()
    stackless.run()
    assert seen == [3]  # the running one, the next one, and main waiting in run()


class TaskletExt(stackless.tasklet):
    """A tasklet class in the style of the script package's: a context name first."""

    def __init__(self, context, func):
        super().__init__(func)
        self.context = context


def test_subclass_keeps_attributes():
    seen = []

    def body(value):
        me = stackless.getcurrent()
        me.runTime = 0.5
        seen.append((type(me), me.context, value))

    t = TaskletExt("AutoContext::body", body)
    assert not t.alive
    t(7)
    assert "TaskletExt" in repr(t) and "body" in repr(t) and "scheduled" in repr(t)
    t.storedContext = "before"
    stackless.run()
    assert seen == [(TaskletExt, "AutoContext::body", 7)]
    assert (t.context, t.storedContext, t.runTime) == ("AutoContext::body", "before", 0.5)
    assert "dead" in repr(t)


def test_bind_and_setup_errors():
    unbound = stackless.tasklet()
    with pytest.raises(RuntimeError):
        unbound.setup()
    with pytest.raises(RuntimeError):
        unbound.insert()
    with pytest.raises(TypeError):
        stackless.tasklet(42)
    with pytest.raises(TypeError):
        stackless.tasklet(print, args=[1])
    t = stackless.tasklet(lambda: None)()
    with pytest.raises(RuntimeError):
        t.setup()
    with pytest.raises(RuntimeError):
        t.bind(print)
    with pytest.raises(RuntimeError):
        stackless.getmain().bind(print)
    stackless.run()
    # A dead tasklet may be bound again and run anew.
    ran = []
    t.bind(ran.append, args=("again",))
    t.insert()
    stackless.run()
    assert ran == ["again"]


def test_remove_and_insert():
    ran = []
    t = stackless.tasklet(ran.append)(1)
    assert t.remove() is t
    assert not t.scheduled and t.alive
    stackless.run()
    assert ran == []
    assert t.insert() is t
    assert t.insert() is t  # already scheduled: nothing more
    assert stackless.getruncount() == 2
    stackless.run()
    assert ran == [1]
    with pytest.raises(RuntimeError):
        t.insert()  # dead


def blocked_tasklet():
    channel = stackless.channel()
    log = []

    def body():
        try:
            log.append(channel.receive())
        except BaseException as error:
            log.append(type(error))
            raise

    t = stackless.tasklet(body)()
    stackless.run()
    assert t.blocked and channel.balance == -1
    return t, channel, log


def runnable_tasklet():
    log = []

    def body():
        try:
            stackless.schedule()
            log.append("resumed")
        except BaseException as error:
            log.append(type(error))
            raise

    t = stackless.tasklet(body)()
    stackless.schedule()  # body runs up to its own schedule()
    assert t.scheduled and not t.blocked
    return t, None, log


def unstarted_tasklet():
    log = []
    t = stackless.tasklet(lambda: log.append("ran"))()
    return t, None, log


@pytest.mark.parametrize("make, expected_log", [
    (unstarted_tasklet, []),
    (runnable_tasklet, [stackless.TaskletExit]),
    (blocked_tasklet, [stackless.TaskletExit]),
])
def test_kill(make, expected_log):
    t, channel, log = make()
    t.kill()
    assert log == expected_log
    assert not t.alive and not t.scheduled and not t.blocked
    if channel is not None:
        assert channel.balance == 0 and channel.queue is None
    t.kill()  # killing a dead tasklet does nothing
    assert stackless.run() is None  # the TaskletExit did not escape


def test_kill_from_another_tasklet_runs_the_victim_first():
    t, channel, log = blocked_tasklet()
    order = []

    def killer():
        t.kill()
        order.append(("killer", list(log)))

    stackless.tasklet(killer)()
    stackless.run()
    assert order == [("killer", [stackless.TaskletExit])]


def test_tasklet_exit_is_swallowed_and_other_errors_escape():
    assert issubclass(stackless.TaskletExit, SystemExit)

    def quits():
        raise stackless.TaskletExit("done")

    def fails():
        raise ValueError("broken")

    survivor = []
    stackless.tasklet(quits)()
    stackless.tasklet(fails)()
    stackless.tasklet(survivor.append)("later")
    with pytest.raises(ValueError, match="broken"):
        stackless.run()
    assert survivor == [] and stackless.getruncount() == 2
    stackless.run()
    assert survivor == ["later"]


def test_error_escapes_into_a_waiting_main_tasklet():
    channel = stackless.channel()

    def fails():
        raise KeyError("lost")

    stackless.tasklet(fails)()
    with pytest.raises(KeyError):
        channel.receive()
    assert channel.balance == 0


def test_raise_exception():
    t, channel, log = blocked_tasklet()
    # The tasklet does not catch it, so it goes on to the main tasklet.
    with pytest.raises(ValueError, match="inside"):
        t.raise_exception(ValueError, "inside")
    assert log == [ValueError]
    assert channel.balance == 0 and not t.alive

    # A tasklet that never ran starts with the exception, which then escapes like any other.
    ran = []
    fresh = stackless.tasklet(ran.append)(1)
    with pytest.raises(LookupError, match="early"):
        fresh.raise_exception(LookupError("early"))
    assert ran == [] and not fresh.alive
    with pytest.raises(TypeError):
        fresh.raise_exception(42)
    with pytest.raises(RuntimeError):
        fresh.raise_exception(ValueError)  # dead


def test_block_trap_and_deadlock_errors():
    channel = stackless.channel()
    main = stackless.getmain()
    with pytest.raises(RuntimeError, match=r"^Deadlock: the last runnable tasklet cannot be blocked\.$"):
        channel.receive()
    main.block_trap = True
    try:
        with pytest.raises(RuntimeError, match=r"^this tasklet does not like to be blocked\.$"):
            channel.send(1)
        stackless.schedule()  # a trap forbids blocking, not switching
    finally:
        main.block_trap = False
    assert channel.balance == 0

    errors = []

    def trapped():
        stackless.getcurrent().block_trap = True
        try:
            channel.receive()
        except RuntimeError as error:
            errors.append(str(error))

    stackless.tasklet(trapped)()
    stackless.run()
    assert errors == ["this tasklet does not like to be blocked."]


def test_deadlock_goes_to_the_tasklet_that_blocks():
    # Main waits on a channel; the last other runnable tasklet then blocks where nothing can
    # ever serve it: the error is raised in that tasklet, which may wake main.
    channel, other = stackless.channel(), stackless.channel()
    seen = []

    def blocks_then_wakes_main():
        try:
            other.receive()
        except RuntimeError as error:
            seen.append(str(error))
        channel.send("woken")

    t = stackless.tasklet(blocks_then_wakes_main)()
    assert channel.receive() == "woken"
    assert seen == ["Deadlock: the last runnable tasklet cannot be blocked."]
    assert other.balance == 0 and channel.balance == 0
    stackless.run()
    assert not t.alive


def test_deadlock_a_tasklet_lets_escape_reaches_main():
    channel, other = stackless.channel(), stackless.channel()
    t = stackless.tasklet(other.receive)()
    with pytest.raises(RuntimeError, match=r"^Deadlock: the last runnable tasklet cannot be blocked\.$"):
        channel.receive()
    assert channel.balance == 0 and other.balance == 0 and not t.alive


def test_main_blocked_when_the_last_other_tasklet_ends_gets_the_deadlock():
    channel = stackless.channel()
    t = stackless.tasklet(lambda: None)()
    with pytest.raises(RuntimeError, match=r"^Deadlock: the last runnable tasklet cannot be blocked\.$"):
        channel.receive()
    assert channel.balance == 0 and not t.alive


def test_other_threads_are_refused():
    channel = stackless.channel()
    t = stackless.tasklet(lambda: None)
    calls = {
        "send": lambda: channel.send(1),
        "receive": channel.receive,
        "schedule": stackless.schedule,
        "run": stackless.run,
        "getcurrent": stackless.getcurrent,
        "setup": t.setup,
        "kill": t.kill,
    }
    outcome = {}

    def worker():
        for name, call in calls.items():
            try:
                call()
                outcome[name] = "ran"
            except RuntimeError:
                outcome[name] = "refused"

    thread = threading.Thread(target=worker)
    thread.start()
    thread.join()
    assert outcome == {name: "refused" for name in calls}
    assert channel.balance == 0 and stackless.getruncount() == 1 and not t.alive


def test_first_use_from_a_worker_thread_is_refused():
    code = (
        "import threading\n"
        "def worker():\n"
        "    try:\n"
        "        import stackless\n"
        "    except RuntimeError as error:\n"
        "        print(error)\n"
        "thread = threading.Thread(target=worker)\n"
        "thread.start(); thread.join()\n"
        "import stackless\n"
        "print(stackless.getcurrent().is_main)\n")
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert result.stdout.splitlines() == ["the tasklet runtime can only be set up on the main thread", "True"]


def test_blocked_tasklet_whose_last_reference_is_dropped():
    def wait_forever():
        stackless.channel().receive()

    for _ in range(3):
        stackless.tasklet(wait_forever)()
    stackless.run()
    gc.collect()
    # The scheduler keeps working.
    done = []
    stackless.tasklet(done.append)(1)
    stackless.run()
    assert done == [1]


def test_no_switch_from_inside_the_scheduler():
    errors = []

    class SwitchesWhenCollected:
        def __del__(self):
            try:
                stackless.schedule()
            except RuntimeError as error:
                errors.append(str(error))

    t = stackless.tasklet(lambda: None)()
    t.keepsake = SwitchesWhenCollected()
    del t  # the run queue holds the last reference; the scheduler drops it after the run
    stackless.run()
    assert len(errors) == 1 and "inside the scheduler" in errors[0]


def test_greenlet_exit_ends_a_tasklet_quietly():
    # What greenlet does to a suspended greenlet it destroys: throw its own exit into it.
    channel = stackless.channel()
    greenlets = []

    def body():
        greenlets.append(greenlet.getcurrent())
        channel.receive()

    t = stackless.tasklet(body)()
    stackless.run()
    greenlets[0].throw(greenlet.GreenletExit)
    assert not t.alive and not t.blocked and channel.balance == 0
    assert stackless.getcurrent() is stackless.getmain()
    assert stackless.run() is None  # nothing escaped
    # Bound again, it runs anew on a greenlet of its own.
    ran = []
    t.bind(ran.append, args=("again",))
    t.insert()
    stackless.run()
    assert ran == ["again"] and not t.alive
