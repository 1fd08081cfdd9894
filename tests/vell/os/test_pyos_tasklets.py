"""Tasklets on the Python side in a plain interpreter: switch accounting and its hooks, tasklets
made with a context name, and the performance samples."""

import functools
import sys

import pytest
import stackless
import vell

from conftest import pump, pump_until



@pytest.fixture
def hooks():
    yield vell.pyos.contextHooks
    del vell.pyos.contextHooks[:]


def test_a_switched_out_tasklet_keeps_its_context_and_run_time_and_main_gets_neither():
    stored = []

    def work():
        for _ in range(3):
            sys.ClockThis("work", stackless.schedule)
            stored.append(stackless.getcurrent().storedContext)

    t = vell.pyos.CreateTasklet(work, ())
    other = vell.pyos.CreateTasklet(lambda: [stackless.schedule() for _ in range(3)], ())
    assert t.scheduled and other.scheduled
    pump_until(lambda: len(stored) == 3)
    assert stored == ["work"] * 3
    assert isinstance(t.runTime, float) and t.runTime > 0.0
    main = stackless.getmain()
    assert not hasattr(main, "runTime") and not hasattr(main, "storedContext")


def test_a_run_time_a_script_holds_keeps_its_value_while_the_tasklet_switches_on():
    def work():
        for _ in range(3):
            sum(range(2000))  # some run time for each slice
            stackless.schedule()

    t = vell.pyos.CreateTasklet(work, ())
    stackless.schedule()  # main -> t -> main: t is switched out once
    held = t.runTime
    shown = repr(held)
    stackless.schedule()
    assert repr(held) == shown
    assert t.runTime > held
    unheld = repr(t.runTime)
    stackless.schedule()
    assert repr(t.runTime) != unheld
    t.kill()


def test_a_run_time_property_given_to_the_class_later_takes_the_next_switch():
    class Timed(stackless.tasklet):
        pass

    t = Timed(lambda: [stackless.schedule() for _ in range(3)])
    t.runTime = 0.0
    t()
    stackless.schedule()  # main -> t -> main: t is switched out once, into its dictionary
    assert isinstance(t.runTime, float)
    stored = []
    Timed.runTime = property(lambda self: 1.0, lambda self, value: stored.append(value))
    stackless.schedule()
    assert len(stored) == 1 and stored[0] >= 1.0
    t.kill()


def test_hooks_run_in_order_a_new_one_from_the_next_switch_and_a_failing_one_is_reported(
        handled, hooks):
    calls = []

    def late(previous, following):
        calls.append("late")

    def adds(previous, following):
        calls.append(("adds", previous is None or isinstance(previous, stackless.tasklet),
                      isinstance(following, stackless.tasklet)))
        if late not in hooks:
            hooks.append(late)

    def fails(previous, following):
        calls.append("fails")
        raise KeyError("hook")

    hooks.extend([adds, fails])
    stackless.tasklet(lambda: None)()
    stackless.run()  # main -> tasklet -> main: two switches
    assert calls == [("adds", True, True), "fails", ("adds", True, True), "fails", "late"]
    assert [args[0] for args in handled] == [KeyError, KeyError]
    assert handled[0][3] == "VellPyOS::PyError()"


def test_a_hook_list_that_shrinks_during_the_walk_is_read_safely(hooks):
    calls = []
    hooks.extend([lambda *a: (calls.append(1), hooks.clear()), lambda *a: calls.append(2)])
    stackless.tasklet(lambda: None)()
    stackless.run()
    assert calls == [1]


def test_a_hook_that_switches_is_refused_and_reported(handled, hooks):
    hooks.append(lambda *a: stackless.schedule())
    done = []
    stackless.tasklet(lambda: done.append(1))()
    stackless.run()
    assert done == [1]
    assert handled and all(args[0] is RuntimeError for args in handled)


def test_the_pending_error_survives_a_switch(hooks):
    hooks.append(lambda *a: None)
    done = []

    def body():
        try:
            raise ValueError("mine")
        except ValueError:
            stackless.schedule()  # switches while the error is being handled
            done.append(sys.exc_info()[0])

    stackless.tasklet(body)()
    stackless.run()
    assert done == [ValueError]


def named(*args):
    pass


class WithFunc:
    __func__ = "the function text"

    def __call__(self):
        pass


class Plain:
    def __call__(self):
        pass


def make(callable_):
    return vell.pyos.CreateTasklet(callable_)


LINE = make.__code__.co_firstlineno + 1  # the line of the CreateTasklet call


HERE = __file__


@pytest.mark.parametrize("callable_, expected", [
    (named, "AutoContext::<b>named()</b> in %s(%d) from %s(%d)"
     % (HERE, named.__code__.co_firstlineno, HERE, LINE)),
    (WithFunc().__call__, "AutoContext::<b>__call__()</b> in %s(%d) from %s(%d)"
     % (HERE, WithFunc.__call__.__code__.co_firstlineno, HERE, LINE)),
    (len, "AutoContext::<b>len()</b> native built-in function of no type from %s(%d)"
     % (HERE, LINE)),
    ([].append, "AutoContext::<b>append()</b> native built-in function of list type from %s(%d)"
     % (HERE, LINE)),
    (WithFunc(), "AutoContext::the function text"),
    (Plain(), "AutoContext::<b>?.Plain()</b> from %s(%d)" % (HERE, LINE)),
    (functools.partial(named), None),
])
def test_a_tasklet_made_from_a_callable_is_named_for_where_it_comes_from(callable_, expected):
    t = make(callable_)
    if expected is None:
        assert t.context.startswith("AutoContext::<b>0x")
        assert t.context.endswith(" of functools.partial type from %s(%d)" % (HERE, LINE))
        assert len(t.context.split("</b>")[0]) == len("AutoContext::<b>0x") + 16
    else:
        assert t.context == expected
    assert not t.scheduled  # no arguments: bound, not scheduled
    t.kill()


def test_create_tasklet_with_a_name_or_with_arguments():
    unbound = vell.pyos.CreateTasklet("my context")
    assert unbound.context == "my context" and not unbound.alive and not unbound.scheduled
    got = []
    t = vell.pyos.CreateTasklet(lambda a, b=0: got.append((a, b)), (1,), {"b": 2})
    assert t.scheduled and t.context.startswith("AutoContext::<b><lambda>()</b>")
    stackless.run()
    assert got == [(1, 2)]
    for bad in ((len, [1]), (len, (), [])):
        with pytest.raises(TypeError):
            vell.pyos.CreateTasklet(*bad)


@pytest.mark.parametrize("frequency, samples", [(0, 3), (-1, 0)])
def test_a_sample_every_pump_at_0_and_never_when_negative(frequency, samples):
    saved = vell.pyos.performanceUpdateFrequency
    vell.pyos.performanceUpdateFrequency = frequency
    try:
        before = len(vell.pyos.cpuUsage)
        pump(3)
        added = vell.pyos.cpuUsage[before:]
    finally:
        vell.pyos.performanceUpdateFrequency = saved
    assert len(added) == samples
    for sample in added:
        time, cpu, memory, load = sample
        assert isinstance(time, int) and len(cpu) == 4 and len(memory) == 5 and len(load) == 6
        assert memory[1] == sys.getpymalloced() or isinstance(memory[1], int)


def test_a_frame_accounts_its_work_to_nested_contexts():
    timer = vell.pyos.taskletTimer
    entry = (lambda: None, "my ticker")
    vell.synchro.tickers.append(entry)
    timer.active = True
    try:
        pump(2)
        paths = [[node["Key"] for node in path] for path in timer.GetTasklets()]
    finally:
        timer.active = False
        vell.synchro.tickers.remove(entry)
    assert ["VeOS::System", "VeOS::Python", "PyOS::Synchro Tick", "Tick::Tick",
            "my ticker"] in paths, paths
    assert ["VeOS::System", "Idle Thread"] in paths, paths
    assert ["VeOS::System", "VeOS::Python", "PyOS::Run Watchdog"] in paths, paths
