"""Zones that follow tasklets, against the recording plug-in: the table null at first, then loaded."""

import threading

import stackless
import vell
import vell_testfixtures as fx

stats = vell.statistics


def run_tasklet(function, kind=stackless.tasklet):
    t = kind(function)()
    stackless.run()
    return t


def test_zones_before_telemetry_loads_are_replayed_after(fake):
    # Nothing loaded yet in this process: only the bookkeeping.
    fx.NativeZoneEnter("outer")
    stats.EnterZone("inner")
    assert fx.ZoneStack(0) == ["outer", "inner"]
    assert fake.events() == []
    stats.PrimeTelemetry()
    fake.reset()
    # A tasklet's first zone moves main's zones out; returning to main reopens them, flags 1.
    ran = []

    def body():
        stats.EnterZone("work")
        ran.append(stackless.getcurrent().id)
        stats.LeaveZone()

    run_tasklet(body)
    stats.LeaveZone()
    fx.NativeZoneLeave()
    # Back on main, the leave pops "inner" before the switch reopens what is left.
    assert fake.zones() == [
        ("leave", 1), ("leave", 1), ("enter", 1, "work"), ("leave", 1),
        ("leave", 1), ("enter", 1, "outer"),
        ("leave", 2),
    ]
    assert fx.ZoneStack(ran[0]) == [] and fx.ZoneStack(0) == []


def test_resumed_tasklet_reopens_in_nesting_order(fake):
    stats.PrimeTelemetry()
    ids, resume = [], stackless.channel()

    def body():
        ids.append(stackless.getcurrent().id)
        fx.NativeZoneEnter("a")
        fx.NativeZoneEnter("b")
        resume.receive()
        stats.EnterZone("c")
        stats.LeaveZone()
        fx.NativeZoneLeave()
        fx.NativeZoneLeave()

    run_tasklet(body)  # runs until it waits with a and b open
    fake.reset()
    stats.EnterZone("main")  # main's turn: the tasklet's zones close
    stats.LeaveZone()
    resume.send(None)
    stackless.run()
    assert fake.zones()[:5] == [("leave", 1), ("leave", 1), ("enter", 1, "main"), ("leave", 1),
                                ("enter", 1, "a")]
    assert fake.zones()[5:7] == [("enter", 1, "b"), ("enter", 1, "c")]
    assert fx.ZoneStack(ids[0]) == []


def test_leave_on_an_empty_stack_still_leaves(fake):
    stats.PrimeTelemetry()
    fake.reset()
    stats.LeaveZone("ignored", 1)
    assert fake.zones() == [("leave", 1)]
    assert fx.ZoneStack(0) == []


def test_context_opens_the_stack_of_a_new_tasklet(fake):
    stats.PrimeTelemetry()

    class Named(stackless.tasklet):
        context = "Loader"

    ids = []

    def body():
        ids.append(stackless.getcurrent().id)
        stats.EnterZone("load")
        stats.LeaveZone()

    run_tasklet(body, Named)
    assert fx.ZoneStack(ids[0]) == ["Loader"]


def test_switch_hook_moves_zones_at_once(fake):
    stats.PrimeTelemetry()
    stats.EnterZone("held")
    fake.reset()
    fx.ZonesOnSwitch(0, 999)
    assert fake.zones() == [("leave", 1)]
    fx.ZonesOnSwitch(999, 0)
    assert fake.zones() == [("leave", 1), ("enter", 1, "held")]
    stats.LeaveZone()


def test_threads_keep_their_own_stacks():
    seen = {}

    def worker(name):
        fx.NativeZoneEnter(name)
        seen[name] = fx.ZoneStack(0)
        fx.NativeZoneLeave()
        seen[name + "/after"] = fx.ZoneStack(0)

    threads = [threading.Thread(target=worker, args=("thread%d" % i,)) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert seen == {"thread0": ["thread0"], "thread1": ["thread1"],
                    "thread0/after": [], "thread1/after": []}
    assert fx.ZoneStack(0) == []
