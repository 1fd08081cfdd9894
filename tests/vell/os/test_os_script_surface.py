"""`vell.os` script helpers: the time helpers against datetime, the system helpers, and what
starts or ends processes (in separate interpreters, with fake programs on a private PATH)."""

import math
import os
import random
import stat
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
from datetime import datetime, timedelta, timezone

import pytest
import vell

from conftest import TIMEOUT

EPOCH = datetime(1601, 1, 1)
UNIX_EPOCH = 116_444_736_000_000_000
MS = 10_000

# Every method in registration order; the dilation methods lead when they are present.
METHODS = [
    "EnableSimDilation", "RegisterClientIDForSimTimeUpdates",
    "UnregisterClientIDForSimTimeUpdates", "TesselIoFastWakeup", "TesselIoManualWakeup",
    "GetTime", "GetWallclockTime", "GetWallclockTimeNow", "GetSimTime", "GetCycles", "SetTime",
    "TimeDiffInMs", "TimeDiffInUs", "TimeFromDouble", "TimeAsDouble", "TimeAddSec",
    "GetTimeParts", "GetTimeFromParts", "TimeDiffAsParts", "FormatUTC", "GetCpuTime",
    "HeapCompact", "GlobalMemoryStatus", "SetAppTitle", "GetAppTitle", "ApplyPatch",
    "ShellExecute", "Pump", "Terminate", "StacklessMain", "GetRunHostPids", "GetStartupArgs",
    "SetStartupArgs", "HasStartupArg", "GetStartupArgValue", "ShowErrorMessageBox",
]
DILATION = METHODS[:3]


def run_python(code, env=None, timeout=TIMEOUT):
    full = dict(os.environ)
    full.update(env or {})
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, timeout=timeout, env=full)


def time_of(d):
    delta = d - EPOCH
    return (delta.days * 86_400 + delta.seconds) * 10_000_000 + delta.microseconds * 10


def executable(folder, name, body):
    path = os.path.join(folder, name)
    with open(path, "w") as f:
        f.write(body)
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)
    return path


def wait_for_file(path, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if os.path.exists(path) and os.path.getsize(path) > 0:
            time.sleep(0.05)  # the fake writes one short line
            with open(path) as f:
                return f.read()
        time.sleep(0.02)
    raise AssertionError("%s was not written" % path)


# A program that writes its arguments, one a line after a count, to the file named by
# $RECORD_TO.
RECORDER = '#!/bin/sh\n{ echo "$#"; for a in "$@"; do printf "%s\\n" "$a"; done; } > "$RECORD_TO"\n'


def recorded(text):
    lines = text.split("\n")
    return lines[1:1 + int(lines[0])]


def test_the_methods_in_registration_order_with_their_docstrings():
    info = vell.GetClassInfo()["VellOS"][3]
    registered = list(info)
    assert registered == [m for m in METHODS if m in registered]
    assert set(METHODS) - set(DILATION) <= set(registered)
    assert info["GetTime"].startswith(
        'DEPRECATED!\nReturns world time\n:param timeType: zero for "wallclock" time and ')
    assert info["GetCpuTime"] == "DEPRECATED!\nReturns CPU clock values\n:raises RuntimeError: always!"
    assert info["GetTimeFromParts"].endswith(":type milliseconds: int\n:rtype: long\n")
    assert "bothphysical" in info["GlobalMemoryStatus"]


def test_frame_clocks():
    vell.os.Pump()
    frame = vell.os.GetWallclockTime()
    assert vell.os.GetTime() == vell.os.GetTime(0) == frame
    assert vell.os.GetSimTime() == frame  # no dilation
    assert vell.os.GetTime(1) >= frame and vell.os.GetWallclockTimeNow() >= frame
    cycles, frequency = vell.os.GetCycles()
    assert cycles > 0 and frequency > 0
    try:
        vell.os.SetTime(time_of(datetime(2001, 2, 3)))
        assert vell.os.GetWallclockTime() == time_of(datetime(2001, 2, 3))
        assert abs(vell.os.GetWallclockTimeNow() - time_of(datetime(2001, 2, 3))) < 600_000_000
    finally:
        vell.os.SetTime(0)
    assert abs(vell.os.GetWallclockTimeNow() - time_of(datetime.utcnow())) < 600_000_000


def test_time_parts_agree_with_datetime_and_round_trip():
    assert vell.os.GetTimeParts(0) == [1601, 1, 1, 1, 0, 0, 0, 0]
    rng = random.Random(7)
    for _ in range(2000):
        t = rng.randrange(0, time_of(datetime(9999, 12, 31)))
        d = EPOCH + timedelta(microseconds=t // 10)
        parts = [d.year, d.month, d.isoweekday() % 7, d.day, d.hour, d.minute, d.second,
                 d.microsecond // 1000]
        assert vell.os.GetTimeParts(t) == parts
        back = vell.os.GetTimeFromParts(*(parts[:2] + parts[3:]))
        assert back == t - t % MS


@pytest.mark.parametrize("t1,t2,ms,us", [
    (0, 2**31 * MS, 2**31, 2**31 * 1000),
    (0, 2147483646 * MS + 9999, 2147483646, 2147483646999),
    (15, 0, 0, -1),
    (0, -25_000, -2, -2500),
    (-2**63, 2**63 - 1, (2**64 - 1) // MS, (2**64 - 1) // 10),
])
def test_time_differences_truncate_toward_zero(t1, t2, ms, us):
    assert vell.os.TimeDiffInMs(t1, t2) == ms
    assert vell.os.TimeDiffInUs(t1, t2) == us


def test_time_diff_as_parts():
    day, hour = 864_000_000_000, 36_000_000_000
    assert vell.os.TimeDiffAsParts(5, 5 + day + 2 * hour) == [0, 0, 1, 2, 0, 0, 0]
    vell.os.Pump()
    t1 = vell.os.GetWallclockTime() - 3 * hour - 4 * MS
    assert vell.os.TimeDiffAsParts(t1) == [0, 0, 0, 3, 0, 0, 4]


@pytest.mark.parametrize("call", [
    lambda: vell.os.TimeDiffAsParts(10, 0),
    lambda: vell.os.GetTimeParts(-1),
    lambda: vell.os.GetTimeFromParts(2023, 2, 29, 0, 0, 0, 0),
    lambda: vell.os.GetTimeFromParts(1600, 12, 31, 0, 0, 0, 0),
    lambda: vell.os.TimeFromDouble(math.nan),
    lambda: vell.os.TimeFromDouble(math.inf),
    lambda: vell.os.TimeFromDouble(1e300),
    lambda: vell.os.TimeAddSec(2**63 - 10, 1.0),
])
def test_refused_conversions_are_recorded_then_raised(call, capfd):
    with pytest.raises(ValueError, match=r"^Couldn't convert time\.$"):
        call()
    assert "Couldn't convert time." in capfd.readouterr().err


def test_double_conversions():
    date = time_of(datetime(2020, 5, 6, 7, 8, 9, 123456))
    assert vell.os.TimeAsDouble(date) == (date - date % MS) / 1e7
    assert vell.os.TimeAsDouble(12_345_678) == 1.2345678
    assert vell.os.TimeFromDouble(1.5) == 15_000_000
    assert vell.os.TimeFromDouble(-1.5) == -15_000_000
    assert vell.os.TimeAddSec(date, 2.25) == date + 22_500_000


@pytest.mark.parametrize("call,error", [
    (lambda: vell.os.GetTimeParts(1.0), TypeError),
    (lambda: vell.os.GetTimeParts("0"), TypeError),
    (lambda: vell.os.GetTimeParts(2**64), OverflowError),
    (lambda: vell.os.TimeDiffInMs(1), TypeError),
    (lambda: vell.os.SetTime(None), TypeError),
    (lambda: vell.os.GetTime("x"), TypeError),
    (lambda: vell.os.GetCpuTime(), RuntimeError),
    (lambda: vell.os.GetCpuTime(1, x=2), (RuntimeError, TypeError)),
])
def test_argument_errors(call, error):
    with pytest.raises(error):
        call()


def test_get_cpu_time_is_gone():
    with pytest.raises(RuntimeError, match="^GetCpuTime no longer supported$"):
        vell.os.GetCpuTime(1, 2, 3)


def test_format_utc_agrees_with_strftime_in_and_out_of_a_time_zone():
    code = """
        import random, sys, time
        from datetime import datetime, timezone
        import vell
        rng = random.Random(3)
        for _ in range(300):
            unix = rng.randrange(-2_000_000_000, 4_000_000_000)
            t = unix * 10_000_000 + 116_444_736_000_000_000 + rng.randrange(10_000_000)
            for local in (0, 1):
                d = datetime.fromtimestamp(unix, timezone.utc)
                if local:
                    d = datetime.fromtimestamp(unix)
                want = [d.strftime("%m/%d/%Y"), d.strftime("%A, %d %B %Y"), d.strftime("%H:%M:%S")]
                got = vell.os.FormatUTC(t, local)
                assert got == want, (unix, local, got, want)
        vell.os.Pump()
        assert vell.os.FormatUTC() == vell.os.FormatUTC(vell.os.GetWallclockTime(), 1)
        print("ok")
    """
    for zone in ("UTC0", "EST5EDT,M3.2.0,M11.1.0", "NPT-5:45"):
        result = run_python(code, {"TZ": zone, "LC_ALL": "C"})
        assert result.stdout.strip() == "ok", (zone, result.stderr)


@pytest.mark.parametrize("t", [-1, 2**63 - 1])
def test_format_utc_of_a_time_without_a_date_is_error_texts(t):
    assert vell.os.FormatUTC(t, 0) == ["[error]"] * 3
    assert vell.os.FormatUTC(t) == ["[error]"] * 3


def test_memory_status_names_and_figures():
    names, values = vell.os.GlobalMemoryStatus()
    assert names == ["memoryLoad", "totalPhys", "availPhys", "totalPageFile", "availPageFile",
                     "totalVirtual", "availVirtual", "availExtendedVirtual"]
    assert 0 <= values[0] <= 100
    assert 0 < values[2] <= values[1] and values[6] <= values[5]
    assert values[7] == 0
    assert vell.os.HeapCompact() is None


def test_app_title_reads_back_within_511_bytes():
    saved = vell.os.GetAppTitle()
    try:
        vell.os.SetAppTitle("Tïtle")
        assert vell.os.GetAppTitle() == "Tïtle"
        vell.os.SetAppTitle("a" + "é" * 300)
        assert vell.os.GetAppTitle() == "a" + "é" * 255
        with pytest.raises(TypeError):
            vell.os.SetAppTitle(3)
    finally:
        vell.os.SetAppTitle(saved)


def test_error_message_box_logs_and_writes_to_stderr(capfd):
    assert vell.os.ShowErrorMessageBox("Caption", "The text") is None
    assert "Caption: The text" in capfd.readouterr().err
    with pytest.raises(TypeError):
        vell.os.ShowErrorMessageBox("Caption")


def test_shell_execute_of_a_missing_file_names_it():
    with pytest.raises(FileNotFoundError) as raised:
        vell.os.ShellExecute("/no/such/folder/file.txt")
    assert raised.value.filename == "/no/such/folder/file.txt"
    with pytest.raises(TypeError):
        vell.os.ShellExecute(5)
    with pytest.raises(ValueError, match="embedded null character"):
        vell.os.ShellExecute("https://example.invalid/\0 --flag")


def test_shell_execute_hands_one_argument_to_the_desktop_opener():
    with tempfile.TemporaryDirectory() as folder:
        executable(folder, "xdg-open", RECORDER)
        existing = os.path.join(folder, "a file.txt")
        open(existing, "w").close()
        for target, parameter in [("https://example.invalid/a b;c&d", ""),
                                  ("http://x.invalid/?q=1 2", "ignored --flag"),
                                  (existing, "")]:
            record = os.path.join(folder, "record")
            arguments = [target] + ([parameter] if parameter else [])
            result = run_python("""
                import vell
                vell.os.ShellExecute(*%r)
                print("returned")
            """ % arguments, {"PATH": folder + os.pathsep + os.environ["PATH"],
                              "RECORD_TO": record})
            assert "returned" in result.stdout, result.stderr
            assert recorded(wait_for_file(record)) == [target]
            assert ("left out" in result.stderr) == bool(parameter), result.stderr
            os.remove(record)


def test_apply_patch_starts_the_patch_with_its_arguments_and_ends_with_0():
    with tempfile.TemporaryDirectory() as folder:
        patch = executable(folder, "patch tool", RECORDER)
        record = os.path.join(folder, "record")
        result = run_python("""
            import vell
            vell.os.ApplyPatch(%r, %r)
            print("still here")
        """ % (patch, 'one "two words" th\\"ree  four'), {"RECORD_TO": record})
        assert result.returncode == 0, result.stderr
        assert "still here" not in result.stdout
        assert recorded(wait_for_file(record)) == ["one", "two words", 'th"ree', "four"]


def not_executable(folder):
    path = executable(folder, "text", "x")
    os.chmod(path, 0o600)
    return path


@pytest.mark.parametrize("make", [
    lambda folder: os.path.join(folder, "missing"),
    lambda folder: folder,
    not_executable,
])
def test_a_patch_that_cannot_start_raises_and_the_process_goes_on(make):
    with tempfile.TemporaryDirectory() as folder:
        with pytest.raises(OSError):
            vell.os.ApplyPatch(make(folder), "")
        with pytest.raises(ValueError, match="embedded null character"):
            vell.os.ApplyPatch(os.path.join(folder, "missing"), "a\0b")


def test_runhost_processes_are_listed():
    with tempfile.TemporaryDirectory() as folder:
        for name in ("runhost", "runhost2"):
            with open("/bin/sleep", "rb") as source:
                executable(folder, name, "")
                with open(os.path.join(folder, name), "wb") as copy:
                    copy.write(source.read())
        hosts = [subprocess.Popen([os.path.join(folder, n), "30"]) for n in ("runhost", "runhost2")]
        try:
            pids = vell.os.GetRunHostPids()
            assert hosts[0].pid in pids and hosts[1].pid not in pids
            assert all(isinstance(p, int) for p in pids)
        finally:
            for host in hosts:
                host.kill()
                host.wait()
        assert hosts[0].pid not in vell.os.GetRunHostPids()


def test_is_on_main_tasklet_is_false_on_another_thread():
    result = run_python("""
        import threading, vell
        seen = []
        worker = threading.Thread(target=lambda: seen.append(vell.os.isOnMainTasklet))
        worker.start(); worker.join()
        print(vell.os.isOnMainTasklet, seen)
    """)
    assert result.stdout.strip() == "True [False]", result.stderr
