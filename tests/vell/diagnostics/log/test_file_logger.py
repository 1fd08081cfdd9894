"""The file logger: file names per role and hour, the entry bytes, thresholds, numbering,
append across role switches, failures counted, and what privileged-only marks keep out."""

import calendar
import os

import pytest
import vell
import vell_testfixtures as fx

PID = os.getpid()


def utc_ms(text):
    """'2026-03-04 10:59:59.123' as milliseconds since 1970."""
    day, time_of_day = text.split(" ")
    seconds, _, millis = time_of_day.partition(".")
    stamp = calendar.timegm(tuple(map(int, day.split("-") + seconds.split(":"))) + (0, 0, 0))
    return stamp * 1000 + int(millis or 0)


def files(folder):
    return {name: open(os.path.join(folder, name), "rb").read() for name in sorted(os.listdir(folder))}


def entry(stamp, number, level, role, facility, obj, text):
    return ("%s\t%d\t%d\t%d\t%s\t%s\t%s\t\r\n%s\r\r\n" % (
        stamp, number, level, PID, role, facility, obj, text.replace("\n", "\r\n"))).encode()


@pytest.fixture(autouse=True)
def stopped():
    yield
    vell.DisableFileLogging()
    for mark in ("Info", "Notice", "Warn", "Err"):
        setattr(vell.LogControl, "Logtype%sIsPrivilegedOnly" % mark, False)


def test_messages_go_to_one_file_per_hour_with_exact_bytes(folder, clock):
    assert vell.EnableFileLogging(folder, "client") is True
    clock(utc_ms("2026-03-04 10:59:59.123"))
    fx.LogText("fac", "obj", 2, "first\nline")
    clock(utc_ms("2026-03-04 11:00:00"))
    fx.LogText("fac", "obj", 0, "second")
    vell.DisableFileLogging()
    assert files(folder) == {
        "client-2026.03.04.10-%d.log" % PID:
            entry("[2026-03-04 10:59:59:123Z]", 1, 4, "client", "fac", "obj", "first\nline"),
        "client-2026.03.04.11-%d.log" % PID:
            entry("[2026-03-04 11:00:00:000Z]", 2, 6, "client", "fac", "obj", "second"),
    }


@pytest.mark.parametrize("threshold, written", [(7, [3]), (-1, [0, 1, 2, 3]), (2, [2, 3])])
def test_thresholds_are_clamped(folder, clock, threshold, written):
    clock(utc_ms("2026-03-04 12:00:00"))
    vell.EnableFileLogging(folder, "r", threshold)
    for log_type in range(4):
        fx.LogText("t", "o", log_type, "type %d" % log_type)
    vell.DisableFileLogging()
    (content,) = files(folder).values()
    levels = [int(line.split(b"\t")[2]) for line in content.split(b"\r\r\n") if line]
    assert levels == [6 - t for t in written]


def test_a_restart_numbers_from_one_and_a_role_switch_appends(folder, clock):
    clock(utc_ms("2026-03-04 12:00:00"))
    vell.EnableFileLogging(folder, "a")
    fx.LogText("n", "o", 1, "one")
    fx.LogText("n", "o", 1, "two")
    vell.EnableFileLogging(folder, "b")
    fx.LogText("n", "o", 1, "other role")
    vell.EnableFileLogging(folder, "a")
    fx.LogText("n", "o", 1, "three")
    vell.DisableFileLogging()
    found = files(folder)
    numbers = [int(line.split(b"\t")[1]) for line in found["a-2026.03.04.12-%d.log" % PID].split(
        b"\r\r\n") if line]
    assert numbers == [1, 2, 1]
    assert found["b-2026.03.04.12-%d.log" % PID].split(b"\t")[1] == b"1"


def test_three_rings_of_messages_keep_their_order_numbers_and_whole_texts(folder, clock):
    # Short and full-length texts and names beyond their fields, round the ring three times.
    clock(utc_ms("2026-03-04 12:00:00.250"))
    vell.EnableFileLogging(folder, "w")
    sent = []
    for n in range(1, 385):
        text = ("x" * 12805) if n % 50 == 0 else "m%d" % n + "\n" * (n % 3)
        facility = "f" * (n % 40)
        fx.LogText(facility, "o", n % 4, text)
        sent.append(entry("[2026-03-04 12:00:00:250Z]", n, 6 - n % 4, "w", facility[:31], "o",
                          text[:12799]))
    vell.DisableFileLogging()
    assert files(folder) == {"w-2026.03.04.12-%d.log" % PID: b"".join(sent)}


def test_state_and_argument_errors(folder):
    assert vell.GetFileLoggingState() is False
    vell.EnableFileLogging(folder, "s")
    assert vell.GetFileLoggingState() == ("", 1, False)
    with pytest.raises(TypeError, match=r"Function expects 0 arguments \(0 optional\)\."):
        vell.DisableFileLogging(1)
    with pytest.raises(TypeError):
        vell.EnableFileLogging(folder, 5)


def test_an_unwritable_folder_counts_the_drops(folder):
    before = fx.StatCurrent("FileLogging/MessagesDropped")
    vell.EnableFileLogging(os.path.join(folder, "missing"), "x")
    fx.LogText("d", "o", 3, "lost")
    fx.LogText("d", "o", 3, "lost too")
    vell.DisableFileLogging()
    assert fx.StatCurrent("FileLogging/MessagesDropped") == before + 2
    assert os.listdir(folder) == []


def test_privileged_only_errors_reach_capture_and_echo_but_not_the_file(folder):
    echoed = []
    vell.pyos.SetLogEchoFunction(0, lambda *message: echoed.append(message))
    vell.logInMemory.Start()
    try:
        vell.EnableFileLogging(folder, "p")
        vell.LogControl.LogtypeErrIsPrivilegedOnly = True
        fx.LogText("priv", "only", 3, "secret error")
        fx.LogText("priv", "only", 2, "plain warning")
        vell.DisableFileLogging()
        (content,) = files(folder).values()
        assert b"plain warning" in content and b"secret error" not in content
        assert ("priv", "only", 3, "secret error") in [
            (e[0], e[1], e[2], e[4]) for e in vell.logInMemory.GetEntries()]
        assert (3, "priv", "only", "secret error") in echoed
    finally:
        vell.logInMemory.Stop()
        vell.pyos.SetLogEchoFunction(0, None)


def test_the_counters_are_published():
    for name in ("Messages", "MessagesDropped", "BufferFull", "BufferOutOfOrder", "BytesSent",
                 "PacketsSent"):
        assert fx.StatCurrent("FileLogging/" + name) >= 0


KILLED_AFTER_BURST = """
import os, signal, sys
import vell, vell_testfixtures as fx
vell.EnableFileLogging(sys.argv[1], "k")
fx.LogBurst("f", "o", 0, "\\n" * 20 + "entry", int(sys.argv[2]), True)
"""


def test_a_process_killed_right_after_logging_keeps_every_entry_the_sender_took(folder):
    # When the last LogText returns, the ring holds at most 127 entries and the sender may be
    # writing one more: everything before those was taken, and must be in the file, whole.
    # Many short lines make each entry slow to write, so the ring stays full.
    import signal
    import subprocess
    import sys
    count = 3000
    done = subprocess.run([sys.executable, "-c", KILLED_AFTER_BURST, folder, str(count)],
                          capture_output=True, timeout=60)
    assert done.returncode == -signal.SIGKILL, done.stderr
    (name,) = os.listdir(folder)
    entries = open(os.path.join(folder, name), "rb").read().split(b"\r\r\n")
    texts = [e.split(b"\t\r\n", 1)[1] for e in entries[:-1]]
    assert texts == [b"\r\n" * 20 + b"entry %d" % n for n in range(1, len(texts) + 1)]
    assert len(texts) >= count - 128
