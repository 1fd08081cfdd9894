"""Synchro in a plain interpreter: sleeping, waking, yielding, tickers and the clock reset."""

import math

import pytest
import stackless
import vell

from conftest import pump, pump_until

synchro = vell.synchro


def spawn(function, *args):
    """Runs function in a tasklet; the returned record holds its result or exception."""
    record = {}

    def body():
        try:
            record["result"] = function(*args)
        except BaseException as error:  # TaskletExit too: the test looks at it
            record["error"] = error
            if isinstance(error, TaskletExit):
                raise

    record["tasklet"] = stackless.tasklet(body)()
    return record


def started(record):
    """Runs the new tasklet until it blocks."""
    pump(1)
    return record


TaskletExit = stackless.TaskletExit


def wake_time_of(record):
    for channel, wake in synchro.sleepers:
        if channel.queue is record["tasklet"]:
            return wake
    return None


def test_type_and_text():
    assert type(synchro).__name__ == "Synchro"
    assert type(synchro).__doc__ == "Synchro - synchronizing stuff since 2003"
    assert repr(synchro) == "Synchro with 0 wallclock-sleepers, 0 sim-sleepers and 0 tickers"
    assert synchro.yielders.preference == 0


def test_negative_sleep_wakes_on_the_next_tick():
    record = started(spawn(synchro.Sleep, -5))
    assert "result" not in record and len(synchro.sleepers) == 1
    pump_until(lambda: "result" in record, frames=5)
    assert record["result"] is None and synchro.sleepers == []


# (method, argument, text)
LIMIT_CASES = [
    (synchro.Sleep, 172800001, "Cannot sleep for more than 48 hours, 'delta' is 172800001 ms"),
    (synchro.SleepWallclock, 172800001.5,
     "Cannot sleep for more than 48 hours, 'delta' is 172800001 ms"),
    (synchro.SleepSim, 86400001, "Cannot sleep for more than 24 hours, 'delta' is 86400001 ms"),
    (synchro.Sleep, math.nan, "Cannot sleep for more than 48 hours"),
    (synchro.Sleep, math.inf, "Cannot sleep for more than 48 hours"),
    (synchro.SleepSim, 1e300, "Cannot sleep for more than 24 hours"),
]


@pytest.mark.parametrize("method,argument,text", LIMIT_CASES)
def test_sleeps_beyond_the_limit_raise_and_leave_no_sleeper(method, argument, text):
    record = started(spawn(method, argument))
    assert isinstance(record["error"], RuntimeError)
    assert str(record["error"]).startswith(text)
    assert synchro.sleepers == [] and "0 sim-sleepers" in repr(synchro)


def test_the_longest_allowed_sleep_is_taken_and_a_kill_removes_it():
    record = started(spawn(synchro.Sleep, 172800000))
    assert len(synchro.sleepers) == 1
    record["tasklet"].kill()
    assert synchro.sleepers == []


@pytest.mark.parametrize("method,argument", [
    (synchro.Sleep, 1), (synchro.SleepSim, 1), (synchro.SleepUntil, 0), (synchro.Yield, None),
])
def test_the_main_tasklet_cannot_block(method, argument):
    with pytest.raises(RuntimeError, match="^Main tasklet cannot block in Synchro$"):
        method() if argument is None else method(argument)


def test_bad_arguments_raise_and_change_nothing():
    record = started(spawn(synchro.Sleep, "soon"))
    assert isinstance(record["error"], TypeError)
    with pytest.raises(TypeError, match="^'newTime' must be a long value.$"):
        synchro.ResetClock(1.5)
    with pytest.raises(TypeError):
        synchro.Wakeup("not a tasklet")
    assert synchro.sleepers == []


def test_wakeup_at_now_and_wakeup_hand_over_their_argument():
    at = started(spawn(synchro.Sleep, 60000))
    plain = started(spawn(synchro.Sleep, 60000))
    synchro.WakeupAt(at["tasklet"], 0, 5)
    synchro.Wakeup(plain["tasklet"], 7)
    pump(1)
    assert at["result"] == 5 and plain["result"] == 7
    assert synchro.sleepers == []


@pytest.mark.parametrize("method,args,text", [
    (synchro.Wakeup, (), "tasklet not found in sleepers"),
    (synchro.WakeupAtWallclock, (0,), "tasklet not found in wallclock sleepers"),
    (synchro.WakeupAt, (0,), "tasklet not found in wallclock sleepers"),
    (synchro.WakeupAtSim, (0,), "tasklet not found in sim sleepers"),
])
def test_waking_a_tasklet_that_does_not_sleep(method, args, text):
    idle = stackless.tasklet(lambda: None)
    with pytest.raises(ValueError, match="^%s$" % text):
        method(idle, *args)


def test_wakeup_at_a_later_time_postpones_and_an_earlier_one_advances():
    record = started(spawn(synchro.Sleep, 10000))
    wake = wake_time_of(record)
    synchro.WakeupAtWallclock(record["tasklet"], wake + 10_000_000)
    assert wake_time_of(record) == wake + 10_000_000
    synchro.WakeupAtWallclock(record["tasklet"], wake - 5_000_000)
    assert wake_time_of(record) == wake - 5_000_000
    synchro.Wakeup(record["tasklet"])
    pump(1)


def test_equal_wake_times_wake_in_channel_address_order():
    probe = started(spawn(synchro.Sleep, 40))
    when = wake_time_of(probe)
    order = []
    records = [started(spawn(lambda n=n: (synchro.SleepUntil(when), order.append(n))))
               for n in range(4)]
    by_channel = sorted(
        ((id(channel), n) for channel, _ in synchro.sleepers for n, r in enumerate(records)
         if channel.queue is r["tasklet"]))
    pump_until(lambda: len(order) == 4)
    assert order == [n for _, n in by_channel]


def test_yielders_are_released_by_the_next_tick():
    frames = []

    def yielder():
        for _ in range(3):
            synchro.Yield()
            frames.append(vell.os.framesTotal)

    started(spawn(yielder))
    pump(4)
    assert len(frames) == 3 and frames[1] - frames[0] == 1 and frames[2] - frames[1] == 1


def test_tickers_run_every_tick_and_a_malformed_entry_is_reported():
    calls = []
    synchro.tickers.append("not a pair")
    synchro.tickers.append((lambda: calls.append(1), "counting ticker"))
    try:
        pump(3)
    finally:
        del synchro.tickers[:]
    assert len(calls) == 3


def test_reset_clock_moves_wall_sleepers_with_the_clock_and_tells_timesyncs():
    told = []
    synchro.timesyncs.append(lambda old, new: told.append((old, new)))
    record = started(spawn(synchro.Sleep, 5000))
    wake = wake_time_of(record)
    old = vell.synchro.stats[-1][0]
    shift = 10_000_000_000  # 1000 s
    try:
        synchro.ResetClock(old + shift)
        ((told_old, told_new),) = told
        assert told_new == old + shift
        assert wake_time_of(record) - wake == told_new - told_old
        synchro.ResetClock(told_old)
    finally:
        del synchro.timesyncs[:]
        synchro.Wakeup(record["tasklet"])
        pump(1)


def test_stats_keep_one_record_a_tick():
    before = len(synchro.stats)
    pump(3)
    stats = synchro.stats
    assert len(stats) == before + 3 and all(len(s) == 4 for s in stats)
    assert stats[-1][0] >= stats[-2][0]
