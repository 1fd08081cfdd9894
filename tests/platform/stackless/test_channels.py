"""Channels: rendezvous, preference, balance and queue, exceptions through a channel."""
import subprocess
import sys

import pytest
import stackless


# Who runs first after a rendezvous. W waits on the channel first, A completes the rendezvous,
# B was scheduled behind A. The woken side either runs at once (and A right after it) or is
# appended to the run queue behind B.
@pytest.mark.parametrize("preference, waiter, expected", [
    (-1, "receiver", ["W", "A", "B"]),
    (-1, "sender", ["A", "B", "W"]),
    (0, "receiver", ["A", "B", "W"]),
    (0, "sender", ["A", "B", "W"]),
    (1, "receiver", ["A", "B", "W"]),
    (1, "sender", ["W", "A", "B"]),
])
def test_preference(preference, waiter, expected):
    channel = stackless.channel()
    channel.preference = preference
    order = []
    received = []

    def wait():
        if waiter == "receiver":
            received.append(channel.receive())
        else:
            channel.send("from W")
        order.append("W")

    def act():
        if waiter == "receiver":
            channel.send("from A")
        else:
            received.append(channel.receive())
        order.append("A")

    stackless.tasklet(wait)()
    stackless.tasklet(act)()
    stackless.tasklet(order.append)("B")
    stackless.run()
    assert order == expected
    assert received == ["from A" if waiter == "receiver" else "from W"]
    assert channel.balance == 0


@pytest.mark.parametrize("value, expected", [(5, 1), (1, 1), (0, 0), (-1, -1), (-7, -1)])
def test_preference_is_clamped(value, expected):
    channel = stackless.channel()
    assert channel.preference == -1
    channel.preference = value
    assert channel.preference == expected


def test_main_tasklet_rendezvous_with_preference_zero_does_not_switch():
    channel = stackless.channel()
    channel.preference = 0
    got = []
    stackless.tasklet(lambda: got.append(channel.receive()))()
    stackless.schedule()
    channel.send("x")  # the receiver only becomes runnable
    assert got == [] and stackless.getruncount() == 2
    stackless.run()
    assert got == ["x"]


@pytest.mark.parametrize("side, sign", [("receive", -1), ("send", 1)])
def test_balance_and_queue_follow_the_waiters_in_order(side, sign):
    channel = stackless.channel()
    assert channel.balance == 0 and channel.queue is None
    results = []

    def waiter(name):
        if side == "receive":
            results.append((name, channel.receive()))
        else:
            channel.send(name)

    tasklets = [stackless.tasklet(waiter)(name) for name in ("first", "second", "third")]
    stackless.run()
    assert channel.balance == 3 * sign
    assert channel.queue is tasklets[0]
    assert all(t.blocked for t in tasklets)

    partner = [] if side == "receive" else results
    for expected_balance in (2, 1, 0):
        if side == "receive":
            channel.send(expected_balance)
        else:
            partner.append(channel.receive())
        stackless.run()
        assert channel.balance == expected_balance * sign
    assert channel.queue is None
    if side == "receive":
        assert results == [("first", 2), ("second", 1), ("third", 0)]
    else:
        assert results == ["first", "second", "third"]


def test_values_pass_by_identity():
    channel = stackless.channel()
    payload = object()
    got = []
    stackless.tasklet(lambda: got.append(channel.receive()))()
    stackless.run()
    channel.send(payload)
    assert got[0] is payload


@pytest.mark.parametrize("receiver_waits", [True, False])
def test_send_exception(receiver_waits):
    channel = stackless.channel()
    caught = []

    def receiver():
        try:
            channel.receive()
        except ValueError as error:
            caught.append(error.args)

    def sender():
        channel.send_exception(ValueError, "bad", 3)

    first, second = (receiver, sender) if receiver_waits else (sender, receiver)
    stackless.tasklet(first)()
    stackless.run()
    assert channel.balance == (-1 if receiver_waits else 1)
    stackless.tasklet(second)()
    stackless.run()
    assert caught == [("bad", 3)] and channel.balance == 0


def test_send_exception_instances_and_bad_classes():
    channel = stackless.channel()
    caught = []

    def receiver():
        try:
            channel.receive()
        except KeyError as error:
            caught.append(error)

    stackless.tasklet(receiver)()
    stackless.run()
    error = KeyError("k")
    with pytest.raises(TypeError):
        channel.send_exception(42)
    with pytest.raises(TypeError):
        channel.send_exception(error, "extra")
    channel.send_exception(error)
    assert caught == [error] and caught[0] is error


def test_tasklet_exit_through_a_channel_ends_the_receiver():
    channel = stackless.channel()
    t = stackless.tasklet(channel.receive)()
    stackless.run()
    channel.send_exception(stackless.TaskletExit, "shutting down")
    assert not t.alive and channel.balance == 0


def test_sender_killed_while_waiting_takes_its_value_back():
    channel = stackless.channel()
    t = stackless.tasklet(channel.send)("never delivered")
    stackless.run()
    assert channel.balance == 1
    t.kill()
    assert channel.balance == 0 and channel.queue is None
    stackless.tasklet(channel.send)("delivered")
    assert channel.receive() == "delivered"


def test_channel_subclass():
    class Named(stackless.channel):
        pass

    channel = Named()
    channel.label = "yielders"
    got = []
    stackless.tasklet(lambda: got.append(channel.receive()))()
    stackless.run()
    assert "Named" in repr(channel) and "balance=-1" in repr(channel)
    channel.send(1)
    assert got == [1] and channel.label == "yielders"


def test_channel_subclass_takes_constructor_arguments():
    class Named(stackless.channel):
        def __init__(self, name, *, preference=-1):
            super().__init__()
            self.name = name
            self.preference = preference

    channel = Named("loads", preference=1)
    assert (channel.name, channel.preference, channel.balance) == ("loads", 1, 0)


@pytest.mark.parametrize("make", [
    lambda: stackless.channel(1),
    lambda: stackless.channel(*range(20)),
    lambda: stackless.channel(label="x"),
    lambda: type("Plain", (stackless.channel,), {})(1),
])
def test_channel_without_an_init_of_its_own_ignores_its_arguments(make):
    channel = make()
    assert (channel.balance, channel.preference, channel.queue) == (0, -1, None)


# A tasklet that waits on a channel and is woken while still queued there is unlinked by its own
# wait: the queue's reference may be the last one, and the wait reads the tasklet after that.
WAIT_OUTLIVES_ITS_TASKLET = """
import gc, stackless, greenlet
class SubTasklet(stackless.tasklet):
    def __del__(self):
        gc.collect()
def body(*steps):
    def f(*a, **k):
        for s in steps:
            try: exec(s, globals())
            except Exception: pass
    return f
C = [stackless.channel(), None]
T = [None, None]
T[0] = stackless.tasklet(body('C[0].send(-1)'))()
T[1] = stackless.tasklet(body('_ = C[0].receive()'))()
def inner():
    C[0].send_exception(RecursionError, 'inner')
try: greenlet.greenlet(inner).switch()
except BaseException as e: print("raw:", type(e).__name__)
try: T[1] = SubTasklet(body('C[1].send(1)'))(None)
except BaseException as e: print("sub:", type(e).__name__, e)
try: C[0].send(object())
except BaseException as e: print("send:", type(e).__name__, e)
print("done")
"""


def test_a_wait_that_unlinks_its_own_tasklet_reads_nothing_freed():
    result = subprocess.run([sys.executable, "-c", WAIT_OUTLIVES_ITS_TASKLET], capture_output=True,
                            text=True, timeout=120)
    assert (result.returncode, result.stdout.splitlines()[-1:]) == (0, ["done"]), result.stderr
