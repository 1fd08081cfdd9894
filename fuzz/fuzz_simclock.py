"""Fuzz driver: the input's first byte picks the message and its sender, the rest is the
payload, delivered to the receiver and applied in a frame. What reads back must pack to the
same fields; a crash, a sanitizer report or a Python error is a finding."""

import math

import vell
import vell_testfixtures as fx

KEYS = [fx.NetKeyFromName("SimClock::Syc" + name) for name in ("Init", "Update", "Detach")]
vell.os.sleeptime = 0


def one_input(data):
    if not data:
        return
    key = KEYS[data[0] % 3]
    sender = (data[0] >> 2) % 4
    payload = data[1:]
    fields = fx.UnpackSimClock(payload)
    if fields is not None and not math.isnan(fields[1]):
        assert fx.UnpackSimClock(fx.PackSimClock(*fields)) == fields
    fx.FakeNetDeliver(sender, key, payload)
    vell.os.Pump()
