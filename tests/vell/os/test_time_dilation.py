"""Time dilation through the network object's recording fake: the messages byte for byte
against an encoder of our own, the client registrations, the receiver's table of messages
and the master's load rule driven by real tasklet load (in a process of its own, since a
master stays one)."""

import json
import math
import random
import struct
import time

import pytest
import stackless
import vell
import vell_testfixtures as fx

from conftest import pump, pump_until, run_python

INT64_MIN, INT64_MAX = -(1 << 63), (1 << 63) - 1
UNIX_EPOCH_IN_1601 = 11644473600


def fnv1a_key(name):
    h = 0x811C9DC5
    for b in name.encode() + b"\0":
        h = ((h ^ (b - 256 if b > 127 else b)) * 0x01000193) & 0xFFFFFFFF
    return h - (1 << 32) if h & 0x80000000 else h


INIT, UPDATE, DETACH = (fnv1a_key("SimClock::Syc" + n) for n in ("Init", "Update", "Detach"))


def encode_sim_clock(sim, dilation, wall):
    """The layout written out bit by bit, least significant first."""
    fields = []

    def var_int64(value):
        magnitude = -value if value < 0 else value
        fields.append((1 if value < 0 else 0, 1))
        n = next((n for n in range(7) if magnitude < 1 << (5 * n)), 7)
        fields.append((n, 3))
        if n:
            fields.append((magnitude, 64 if n == 7 else 5 * n))

    var_int64(sim)
    fields.append((struct.unpack("<Q", struct.pack("<d", dilation))[0], 64))
    var_int64(wall)
    stream, used = 0, 0
    for value, width in fields:
        stream |= (value & ((1 << width) - 1)) << used
        used += width
    return stream.to_bytes((used + 7) // 8, "little")


def wall_now():
    return int((time.time() + UNIX_EPOCH_IN_1601) * 10**7)


def test_the_three_keys():
    assert (INIT & 0xFFFFFFFF, UPDATE & 0xFFFFFFFF, DETACH & 0xFFFFFFFF) == \
        (0x7F113E57, 0x28E2F776, 0xE3129DD4)
    assert [fx.NetKeyFromName("SimClock::Syc" + n) for n in ("Init", "Update", "Detach")] == \
        [INIT, UPDATE, DETACH]


GOLDEN = [
    ((0, 1.0, 0), "00000000000000ff03"),
    ((1, 0.0, -1), None),
    ((31, 0.5, 32), None),
    ((INT64_MIN, -0.0, INT64_MAX), None),
    ((INT64_MAX, float("inf"), INT64_MIN), None),
    ((133_000_000_000_000_000, 0.8254, 133_000_000_020_000_000), None),
]


@pytest.mark.parametrize("fields,golden", GOLDEN)
def test_payloads_match_an_independent_encoder_and_read_back(fields, golden):
    payload = fx.PackSimClock(*fields)
    assert payload == encode_sim_clock(*fields)
    if golden:
        assert payload.hex() == golden
    assert fx.UnpackSimClock(payload) == fields


def test_random_payloads_and_every_truncation():
    rng = random.Random(4105)
    for _ in range(300):
        fields = (rng.randint(INT64_MIN, INT64_MAX) >> rng.randrange(64), rng.uniform(0, 4),
                  rng.randint(INT64_MIN, INT64_MAX) >> rng.randrange(64))
        payload = fx.PackSimClock(*fields)
        assert payload == encode_sim_clock(*fields)
        assert fx.UnpackSimClock(payload) == fields
        # Every strict prefix loses bits of the last field.
        assert all(fx.UnpackSimClock(payload[:n]) is None for n in range(len(payload)))
    nan = fx.UnpackSimClock(fx.PackSimClock(1, math.nan, 2))
    assert nan[0] == 1 and math.isnan(nan[1]) and nan[2] == 2


@pytest.fixture()
def net():
    fx.FakeNetInstall()
    fx.FakeNetSent()
    fx.LogLines()  # starts the capture
    fx.ClearLogLines()
    yield
    fx.FakeNetSent()


def os_lines():
    return [line for line in fx.LogLines() if " vell/OS: " in line]


def test_register_sends_init_once_and_detach_when_the_last_registration_goes(net):
    os = vell.os
    pump(1)
    before = wall_now()
    os.RegisterClientIDForSimTimeUpdates(1 << 40)
    os.RegisterClientIDForSimTimeUpdates(1 << 40)
    sent = fx.FakeNetSent()
    assert [(ids, key) for ids, key, _ in sent] == [((1 << 40,), INIT)]
    sim, dilation, wall = fx.UnpackSimClock(sent[0][2])
    assert dilation == os.simDilation
    assert abs(wall - before) < 60 * 10**7 and abs(sim - wall) < 60 * 10**7

    os.UnregisterClientIDForSimTimeUpdates(1 << 40)
    assert fx.FakeNetSent() == [], "one registration is left: no detach"
    os.UnregisterClientIDForSimTimeUpdates(1 << 40)
    assert fx.FakeNetSent() == [((1 << 40,), DETACH, b"\0")]

    with pytest.raises(KeyError):
        os.UnregisterClientIDForSimTimeUpdates(1 << 40)
    assert os_lines()[-1] == "3 vell/OS: UnregisterClientID - ID not found: %d" % (1 << 40)
    assert fx.FakeNetSent() == []


@pytest.mark.parametrize("method", ["RegisterClientIDForSimTimeUpdates",
                                    "UnregisterClientIDForSimTimeUpdates"])
@pytest.mark.parametrize("argument,error", [("7", TypeError), (7.0, TypeError),
                                            (-1, OverflowError), (1 << 64, OverflowError)])
def test_client_ids_are_unsigned_ints(net, method, argument, error):
    with pytest.raises(error):
        getattr(vell.os, method)(argument)
    assert fx.FakeNetSent() == []


def test_method_docs():
    assert vell.os.EnableSimDilation.__doc__.startswith(
        "Call this to make this node responsible for running its own simulation clock.")
    assert vell.os.UnregisterClientIDForSimTimeUpdates.__doc__.endswith(
        ":param clientID: client ID\n:type clientID: long\n:rtype: None")


def test_the_receivers_table(net):
    """One receiver's life: each message with the line it logs and the dilation it leaves."""
    rebases = []
    saved = vell.pyos.sendEvent
    vell.pyos.sendEvent = lambda name, args: rebases.append((name, args))
    pump(1)
    base = wall_now() - 10**7  # a second ago: updates at the base apply in the next frame
    s0, s1 = 5 * 10**15, 7 * 10**15  # far from the wall clock
    started = time.monotonic()
    table = [
        # sender, key, payload, line, desiredSimDilation after two frames
        (5, INIT, (s0, 0.5, base), "0 vell/OS: ZUNO Init recv from 5", 0.5),
        (6, UPDATE, (s0, 0.75, base), "2 vell/OS: ZUNO Event tossed because of master - 6 5",
         0.5),
        (5, UPDATE, (s0, 0.75, base - 1),
         "2 vell/OS: ZUNO Event tossed because of time - %d %d" % (base - 1, base), 0.5),
        (5, UPDATE, (s0 + 10**7, 0.75, base),
         "0 vell/OS: ZUNO Event recv - 0.750000 %d" % base, 0.75),
        (8, INIT, (s1, 0.6, base), "0 vell/OS: ZUNO Init recv from 8", 0.6),
        (5, UPDATE, (s1, 0.9, base), "2 vell/OS: ZUNO Event tossed because of master - 5 8",
         0.6),
        (5, DETACH, b"\0", "2 vell/OS: ZUNO Detach tossed because of master - 5 8", 0.6),
        (8, UPDATE, b"\x0f", "2 vell/OS: ZUNO Event dropped: unreadable payload from 8", 0.6),
        (8, UPDATE, (s1, -1.0, base), "2 vell/OS: ZUNO Event dropped: bad dilation -1.000000 "
         "from 8", 0.6),
        (8, INIT, (s1, math.inf, base), "2 vell/OS: ZUNO Event dropped: bad dilation inf from 8",
         0.6),
        (8, DETACH, b"\0", "0 vell/OS: ZUNO Detach recv from 8", 1.0),
    ]
    for sender, key, payload, line, desired in table:
        fx.ClearLogLines()
        if isinstance(payload, tuple):
            payload = fx.PackSimClock(*payload)
        assert fx.FakeNetDeliver(sender, key, payload)
        pump(2)
        assert line in os_lines(), (line, os_lines())
        assert vell.os.desiredSimDilation == desired, line
    assert vell.os.simDilation == 1.0, "no master: the dilation stays where the detach put it"

    # The applied update logged its base; the inits reached sendEvent as (old, new) rebases.
    assert [name for name, _ in rebases] == ["DoSimClockRebase"] * 2
    assert abs(rebases[0][1][0] - base) < 60 * 10**7 and rebases[0][1][1] == s0
    assert rebases[1][1][1] == s1
    # After the detach the sim clock runs on from the master's time: a new init sees it there.
    fx.FakeNetDeliver(9, INIT, fx.PackSimClock(s0, 1.0, base))
    pump(1)
    elapsed = (time.monotonic() - started + 1) * 10**7
    old = rebases[-1][1][0]
    assert s1 <= old <= s1 + 2 * elapsed
    vell.pyos.sendEvent = saved


MASTER = r"""
import json, stackless, time, vell, vell_testfixtures as fx
fx.FakeNetInstall()
fx.LogLines()
os = vell.os
os.sleeptime = 5
os.Pump()
os.EnableSimDilation(-10**7)
os.dilationOverloadThreshold = 2 * 10**6  # 0.2 s of load
for client in (30, 10, 20):
    os.RegisterClientIDForSimTimeUpdates(client)
inits = fx.FakeNetSent()

def busy():
    while True:
        stackless.schedule()

load = stackless.tasklet(busy)()
deadline = time.monotonic() + 20
sent = []
while not sent and time.monotonic() < deadline:
    os.Pump()
    sent = fx.FakeNetSent()
load.kill()
now = int((time.time() + 11644473600) * 10**7)
print(json.dumps({
    "inits": [[list(ids), key] for ids, key, _ in inits],
    "sent": [[list(ids), key, fx.UnpackSimClock(payload)] for ids, key, payload in sent],
    "now": now,
    "lines": [l for l in fx.LogLines() if "ZUNO Event send" in l],
}))
"""


def test_a_loaded_master_announces_a_slower_clock_to_all_clients_at_once():
    result = run_python(MASTER)
    assert result.returncode == 0, result.stderr
    got = json.loads(result.stdout)
    assert got["inits"] == [[[30], INIT], [[10], INIT], [[20], INIT]]
    assert len(got["sent"]) == 1, "one list send, the change then pending for 2 s"
    ids, key, (sim_base, dilation, wall_base) = got["sent"][0]
    assert (ids, key, dilation) == ([10, 20, 30], UPDATE, 0.8254)
    # Decided a frame or so before "now" (clocks may differ by some ms): applies 2 s later.
    assert 15 * 10**6 < wall_base - got["now"] <= 21 * 10**6
    # The offset of EnableSimDilation puts the master's sim clock a second behind its wall.
    assert abs((wall_base - sim_base) - 10**7) < 10**6
    assert got["lines"] == ["0 vell/OS: ZUNO Event send - 0.825400"]


@pytest.mark.parametrize("sender,new_sim,sleep_ms", [
    (20, INT64_MIN + 1, 50),       # the jump itself is beyond int64
    (21, INT64_MAX - 1, 60000),    # so is the sleeper's new wake time: it saturates, now due
])
def test_an_init_to_either_end_of_the_clock_moves_sim_sleepers_without_overflow(
        net, sender, new_sim, sleep_ms):
    """(Last here: they leave this process's sim clock at an end.)"""
    woke = []

    def sleeper():
        vell.synchro.SleepSim(sleep_ms)
        woke.append(True)

    stackless.tasklet(sleeper)()
    pump(2)
    assert not woke
    fx.FakeNetDeliver(sender, INIT, fx.PackSimClock(new_sim, 1.0, wall_now()))
    pump_until(lambda: woke)
    assert "0 vell/OS: ZUNO Init recv from %d" % sender in os_lines()
