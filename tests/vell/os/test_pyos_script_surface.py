"""`vell.pyos` script methods and the `sys.ClockThis` functions in a plain interpreter: exit
procedures, environment, the state dump, watched directories, the clipboard, thread and
process figures, voluntary yielding and the run-time bound."""

import os
import sys
import tempfile
import time

import pytest
import stackless
import vell

from conftest import pump, pump_until


# Every method in the order of the class record; some belong to other parts of the system and
# are checked for their place only when present.
METHODS = [
    "AddExitProc", "GetArg", "GetEnv", "DumpState", "write", "CreateTasklet", "SpyDirectory",
    "NextScheduledEvent", "GetClipboardData", "SetClipboardData", "GetThreadTimes", "ProbeStuff",
    "GetTimeSinceSwitch", "BeNice", "XUtil_Index", "XUtil_Filter", "GetMaxRunTime",
    "SetMaxRunTime", "SetLogEchoFunction", "GetLogEchoFunction",
]
ELSEWHERE = {"XUtil_Index", "XUtil_Filter", "SetLogEchoFunction", "GetLogEchoFunction"}


@pytest.fixture
def folders():
    """Two watched-to-be directories; every watch is stopped afterwards."""
    with tempfile.TemporaryDirectory() as top:
        made = [os.path.join(top, name) for name in ("a", "b")]
        for folder in made:
            os.mkdir(folder)
        try:
            yield made
        finally:
            vell.pyos.SpyDirectory()


def touch(path, text="x"):
    with open(path, "w") as f:
        f.write(text)


def test_the_methods_in_order_with_their_docstrings():
    info = vell.GetClassInfo()["VellPyOS"][3]
    registered = list(info)
    assert registered == [m for m in METHODS if m in registered]
    assert set(METHODS) - ELSEWHERE <= set(registered)
    assert info["AddExitProc"] == ("Add exit procedure\n:param proc: function that is called "
                                   "before the process terminates\n:type proc: ()->None\n"
                                   ":rtype: None")
    assert info["GetTimeSinceSwitch"] == "time since last tasklet switch\n:rtype: float"
    assert info["SetMaxRunTime"] == ("Set maximum watchdog runtime\n:param time:\n:type time: "
                                     "float\n:rtype: None")


def test_add_exit_proc_takes_callables_only():
    with pytest.raises(ValueError, match="^Argument must be a callable object$"):
        vell.pyos.AddExitProc(3)
    assert vell.pyos.AddExitProc(lambda: None) is None
    with pytest.raises(TypeError):
        vell.pyos.AddExitProc()


def test_get_arg_lists_the_startup_arguments():
    saved = vell.os.GetStartupArgs()
    try:
        vell.os.SetStartupArgs(["/one", "twö"])
        assert vell.pyos.GetArg() == ["/one", "twö"]
    finally:
        vell.os.SetStartupArgs(saved)
    with pytest.raises(TypeError):
        vell.pyos.GetArg(1)


@pytest.mark.parametrize("value", ["plain", "", "with = and spaces ", "nön-ascii ✓"])
def test_get_env_returns_the_exact_value(value, monkeypatch):
    monkeypatch.setenv("VELL_TEST_VARIABLE", value)
    assert vell.pyos.GetEnv("VELL_TEST_VARIABLE") == value
    assert vell.pyos.GetEnv() == dict(os.environ)


def test_get_env_of_an_unset_name_and_bad_names(monkeypatch):
    monkeypatch.delenv("VELL_TEST_VARIABLE", raising=False)
    assert vell.pyos.GetEnv("VELL_TEST_VARIABLE") == ""
    for bad in (3, b"HOME", None):
        with pytest.raises(TypeError):
            vell.pyos.GetEnv(bad)
    with pytest.raises(ValueError, match="embedded null character"):
        vell.pyos.GetEnv("HOME\0X")


def test_dump_state_prints_the_calling_frame(capfd):
    def caller():
        vell.pyos.DumpState()

    caller()
    err = capfd.readouterr().err
    assert err.startswith("Thread # 0:\nTraceback (most recent call last):\n")
    assert "in caller" in err and err.endswith("\n\n")
    assert "in test_dump_state" not in err  # the one frame only


def test_write_and_next_scheduled_event():
    assert vell.pyos.write("ignored") is None
    assert vell.pyos.NextScheduledEvent(5) is None
    for call in (lambda: vell.pyos.write(3), lambda: vell.pyos.NextScheduledEvent("x")):
        with pytest.raises(TypeError):
            call()


def test_the_clipboard_goes_through_win32():
    assert vell.pyos.SetClipboardData("clip ✓") is None
    assert vell.pyos.GetClipboardData() == vell.win32.GetClipboardData() == "clip ✓"


def test_thread_times():
    names, values = vell.pyos.GetThreadTimes()
    assert names == ["created", "kernel", "user", "lastTime", "lastKernel", "lastUser", "cpuFreq"]
    created, kernel, user, *zeros, frequency = values
    assert created <= vell.os.GetWallclockTimeNow() + 10_000_000
    assert created > vell.os.GetWallclockTimeNow() - 24 * 3600 * 10_000_000
    assert kernel + user > 0 and zeros == [0, 0, 0]
    assert frequency == vell.os.GetCycles()[1]


def test_probe_stuff():
    names, values = vell.pyos.ProbeStuff()
    assert names == ("pageFaultCount", "peakWorkingSetSize", "workingSetSize",
                     "quotaPeakPagedPoolUsage", "quotaPagedPoolUsage",
                     "quotaPeakNonPagedPoolUsage", "quotaNonPagedPoolUsage", "pagefileUsage",
                     "peakPagefileUsage")
    assert names is vell.pyos.ProbeStuff()[0]
    assert len(values) == 9 and all(isinstance(v, int) for v in values)
    assert values[1] >= values[2] > 0 and values[8] >= values[7] > 0


def test_time_since_switch_grows_until_a_switch():
    first = vell.pyos.GetTimeSinceSwitch("ignored", 1)
    time.sleep(0.01)
    assert vell.pyos.GetTimeSinceSwitch() >= first + 0.009


def test_be_nice_never_yields_on_main():
    time.sleep(0.02)
    assert vell.pyos.BeNice() is None and vell.pyos.BeNice(0.0) is None


def test_be_nice_yields_once_the_slice_has_run():
    steps = []

    def busy():
        steps.append(("start", vell.os.framesTotal))
        vell.pyos.BeNice(10_000.0)  # far from its slice: goes on at once
        steps.append(("short", vell.os.framesTotal))
        deadline = time.perf_counter() + 0.016
        while time.perf_counter() < deadline:
            pass
        vell.pyos.BeNice()  # 15 ms by default
        steps.append(("yielded", vell.os.framesTotal))

    vell.pyos.CreateTasklet(busy, ())
    pump_until(lambda: len(steps) == 3)
    (_, start), (_, short), (_, after) = steps
    assert short == start and after > start


def test_the_maximum_run_time_is_single_precision():
    saved = vell.pyos.GetMaxRunTime()
    try:
        vell.pyos.SetMaxRunTime(0.1)
        assert vell.pyos.GetMaxRunTime() == 0.10000000149011612
    finally:
        vell.pyos.SetMaxRunTime(saved)
    for bad in [(), ("0.1",), (None,), (0.1, 0.2)]:
        with pytest.raises(TypeError, match="^GetMaxRunTime"):
            vell.pyos.SetMaxRunTime(*bad)
    with pytest.raises(TypeError, match="GetMaxRunTime"):
        vell.pyos.GetMaxRunTime(1)


@pytest.mark.parametrize("call,text", [
    (lambda: sys.ClockThis("context"), "I want string/unicode as first argument and callable as second"),
    (lambda: sys.ClockThis(1, len), "I want string/unicode as first argument and callable as second"),
    (lambda: sys.ClockThis("context", 3), "I want string/unicode as first argument and callable as second"),
    (lambda: sys.ClockThisWithoutTheStars(1, len, ()), "I want a string/unicode context as first argument"),
    (lambda: sys.ClockThisWithoutTheStars("c", 3, ()), "I want a callable as second argument"),
    (lambda: sys.ClockThisWithoutTheStars("c", len, []), None),
    (lambda: sys.ClockThisWithoutTheStars("c", len), None),
])
def test_clock_this_argument_errors(call, text):
    with pytest.raises(TypeError) as raised:
        call()
    if text:
        assert str(raised.value) == text


def test_clock_this_calls_inside_the_context_and_leaves_it_before_an_error():
    timer = vell.pyos.taskletTimer
    saved = timer.active
    timer.active = True
    try:
        outside = timer.GetCurrent()
        assert sys.ClockThis("ctx", lambda *a, **k: (a, k, timer.GetCurrent()), 1, k=2) == \
            ((1,), {"k": 2}, "ctx")
        assert sys.ClockThisWithoutTheStars("ctx2", lambda *a, **k: (a, k), (1,), {"k": 2}) == \
            ((1,), {"k": 2})

        def fails():
            raise KeyError(timer.GetCurrent())

        with pytest.raises(KeyError) as raised:
            sys.ClockThis("failing", fails)
        assert raised.value.args == ("failing",)
        assert timer.GetCurrent() == outside
    finally:
        timer.active = saved


def test_two_changed_directories_are_served_in_two_pumps_lowest_first(folders):
    served = []
    for folder in folders:
        vell.pyos.SpyDirectory(folder, lambda folder=folder: served.append(os.path.basename(folder)))
    pump(1)
    assert served == []
    nested = os.path.join(folders[1], "new", "deeper")
    os.makedirs(nested)  # made after the watch began: watched from its creation on
    pump(1)
    assert served == ["b"]
    touch(os.path.join(nested, "file"))
    touch(os.path.join(folders[0], "file"))
    pump(1)
    assert served == ["b", "a"]
    pump(1)
    assert served == ["b", "a", "b"]
    pump(2)
    assert served == ["b", "a", "b"]


def test_the_same_path_again_replaces_the_callback_then_stops(folders):
    served = []
    vell.pyos.SpyDirectory(folders[0], lambda: served.append("old"))
    assert vell.pyos.SpyDirectory(folders[0], lambda: served.append("new")) is None
    touch(os.path.join(folders[0], "file"))
    pump(2)
    assert served == ["new"]
    vell.pyos.SpyDirectory(folders[0])  # the path alone: no longer watched
    touch(os.path.join(folders[0], "file"), "y")
    pump(2)
    assert served == ["new"]


def test_no_arguments_stop_every_watch(folders):
    served = []
    for folder in folders:
        vell.pyos.SpyDirectory(folder, lambda: served.append(1))
    vell.pyos.SpyDirectory()
    for folder in folders:
        touch(os.path.join(folder, "file"))
    pump(2)
    assert served == []


def test_a_directory_that_cannot_be_watched_raises_and_changes_nothing(folders):
    served = []
    vell.pyos.SpyDirectory(folders[0], lambda: served.append(1))
    touch(os.path.join(folders[0], "plain"))
    with pytest.raises(FileNotFoundError):
        vell.pyos.SpyDirectory(os.path.join(folders[0], "missing"), len)
    with pytest.raises(NotADirectoryError):
        vell.pyos.SpyDirectory(os.path.join(folders[0], "plain"), len)
    with pytest.raises(TypeError):
        vell.pyos.SpyDirectory(3, len)
    with pytest.raises(ValueError, match="embedded null character"):
        vell.pyos.SpyDirectory(folders[1] + "\0", len)
    pump(2)
    assert served == [1]


def test_a_failing_callback_is_reported_and_the_watch_stays(folders, handled):
    def fails():
        raise RuntimeError("spy callback")

    vell.pyos.SpyDirectory(folders[0], fails)
    touch(os.path.join(folders[0], "file"))
    pump(1)
    assert len(handled) == 1 and "spy callback" in repr(handled[0])
    touch(os.path.join(folders[0], "file"), "y")
    pump(1)
    assert len(handled) == 2


def test_a_callback_runs_under_a_block_trap(folders):
    seen = []
    vell.pyos.SpyDirectory(folders[0], lambda: seen.append(stackless.getcurrent().block_trap))
    touch(os.path.join(folders[0], "file"))
    pump(1)
    assert seen == [True]
