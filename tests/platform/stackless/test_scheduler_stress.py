"""Random mixes of every tasklet and channel operation keep the scheduler consistent."""
import gc
import random

import pytest
import stackless

HANDLED = (ValueError, KeyError, RuntimeError)


def check_consistent(channels, tasklets):
    for channel in channels:
        assert (channel.balance == 0) == (channel.queue is None)
        if channel.queue is not None:
            assert channel.queue.blocked
    for t in tasklets:
        if t.blocked:
            assert t.alive and t.scheduled
        if not t.alive:
            assert not t.scheduled


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_random_operations(seed):
    rng = random.Random(seed)
    channels = [stackless.channel() for _ in range(4)]
    for channel in channels:
        channel.preference = rng.choice([-1, 0, 1])
    tasklets = []

    def body(number):
        for _ in range(rng.randint(1, 20)):
            choice = rng.random()
            channel = rng.choice(channels)
            try:
                if choice < 0.25:
                    channel.send(number)
                elif choice < 0.5:
                    channel.receive()
                elif choice < 0.6:
                    channel.send_exception(ValueError, number)
                elif choice < 0.75:
                    stackless.schedule()
                elif choice < 0.85 and tasklets:
                    target = rng.choice(tasklets)
                    rng.choice([target.kill, target.insert, target.remove,
                                lambda: target.raise_exception(KeyError)])()
                elif len(tasklets) < 300:
                    tasklets.append(stackless.tasklet(body)(number + 1))
            except HANDLED:
                pass

    tasklets.extend(stackless.tasklet(body)(i) for i in range(30))
    for _ in range(100):
        try:
            stackless.run(timeout=rng.choice([0, 50, 500]))
        except HANDLED:
            pass  # a tasklet that started with a raised exception lets it escape
        check_consistent(channels, tasklets)
        if rng.random() < 0.1:
            gc.collect()

    # Wind everything down: kill every waiter, run what is left.
    for _ in range(1000):
        try:
            for channel in channels:
                while channel.queue is not None:
                    channel.queue.kill()
            for t in tasklets:
                t.kill()
            stackless.run()
        except HANDLED:
            continue
        if all(channel.queue is None for channel in channels) and stackless.getruncount() == 1:
            break
    assert stackless.getruncount() == 1
    assert all(channel.balance == 0 for channel in channels)
    assert not any(t.alive for t in tasklets)
