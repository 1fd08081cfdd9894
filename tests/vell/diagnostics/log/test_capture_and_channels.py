"""The in-memory capture, LogControl, vell.LogChannel and the echo to Python."""

import pytest
import vell
import vell_testfixtures as fx

capture = vell.logInMemory


@pytest.fixture(autouse=True)
def reset():
    yield
    capture.Stop()
    capture.capacity = 256
    capture.threshold = 1
    capture.saveOnQuit = False
    capture.saveLogCallback = None
    vell.pyos.SetLogEchoFunction(0, None)
    for mark in ("Info", "Notice", "Warn", "Err"):
        setattr(vell.LogControl, "Logtype%sIsPrivilegedOnly" % mark, False)


# ---- in-memory capture -------------------------------------------------------------------

def test_the_newest_come_first_and_the_ring_keeps_capacity():
    capture.Start()
    for i in range(1, 301):
        fx.LogText("cap", "ture", 1, "message %d" % i)
    entries = capture.GetEntries()
    assert len(entries) == 256
    assert (entries[0][4], entries[-1][4]) == ("message 300", "message 45")
    facility, obj, log_type, time, text = entries[0]
    assert (facility, obj, log_type) == ("cap", "ture", 1) and isinstance(time, int) and time > 0


@pytest.mark.parametrize("text, kept", [("t" * 7000, "t" * 6399), ("short", "short"),
                                        ("\u00e9" * 3200, "\u00e9" * 3199)])
def test_texts_are_cut(text, kept):
    capture.Start()
    fx.LogText("f" * 40, "o", 2, text)
    assert capture.GetEntries()[0][::4] == ("f" * 31, kept)


def test_threshold_capacity_and_start_while_active():
    capture.Start()
    fx.LogText("c", "o", 0, "info is below the default threshold")
    fx.LogText("c", "o", 1, "notice")
    assert [e[4] for e in capture.GetEntries()] == ["notice"]
    capture.Start()
    assert len(capture.GetEntries()) == 1  # a second start keeps the entries
    capture.threshold = 0
    fx.LogText("c", "o", 0, "info now")
    assert capture.GetEntries()[0][4] == "info now"
    capture.capacity = 3
    assert capture.GetEntries() == [] and capture.isActive
    for i in range(5):
        fx.LogText("c", "o", 2, str(i))
    assert [e[4] for e in capture.GetEntries()] == ["4", "3", "2"]
    capture.Stop()
    fx.LogText("c", "o", 3, "after stop")
    assert len(capture.GetEntries()) == 3 and not capture.isActive


@pytest.mark.parametrize("value, error", [(0, ValueError), (-5, ValueError), ("x", TypeError)])
def test_capacity_is_checked(value, error):
    with pytest.raises(error):
        capture.capacity = value
    assert capture.capacity == 256


def test_methods_take_no_arguments_and_no_second_instance():
    with pytest.raises(TypeError, match=r"Function expects 0 arguments \(0 optional\)\."):
        capture.Start(1)
    assert not hasattr(vell, "VellLogInMemory")
    assert type(capture)() is None
    assert vell.logInMemory is capture or vell.logInMemory == capture


def test_save_on_quit_calls_the_callback_only_when_asked():
    calls = []
    capture.saveLogCallback = lambda: calls.append(1)
    fx.CaptureSaveOnQuit()
    assert calls == []
    capture.saveOnQuit = True
    fx.CaptureSaveOnQuit()
    assert calls == [1]

    def failing():
        raise RuntimeError("not reported")

    capture.saveLogCallback = failing
    fx.CaptureSaveOnQuit()  # the failure is swallowed


# ---- LogControl --------------------------------------------------------------------------

MARKS = ["LogtypeInfoIsPrivilegedOnly", "LogtypeNoticeIsPrivilegedOnly",
         "LogtypeWarnIsPrivilegedOnly", "LogtypeErrIsPrivilegedOnly"]


@pytest.mark.parametrize("mark", MARKS)
def test_marks_are_shared_and_take_exact_bools(mark):
    second = type(vell.LogControl)()
    assert getattr(second, mark) is False
    setattr(vell.LogControl, mark, True)
    assert getattr(second, mark) is True
    for wrong in (1, 0, None, "yes"):
        with pytest.raises(ValueError, match="^bool required$"):
            setattr(second, mark, wrong)
    assert getattr(vell.LogControl, mark) is True


# ---- vell.LogChannel ---------------------------------------------------------------------

def test_channel_members_repr_and_flags():
    channel = vell.LogChannel("fac", "obj")
    assert (channel.facility, channel.object, channel.channelOpen) == ("fac", "obj", 1)
    assert repr(channel) == 'log.Channel("fac","obj")'
    assert vell.LogChannel.flags == {"INFO": 1, "NOTICE": 32, "WARN": 2, "ERR": 4}
    with pytest.raises(AttributeError):
        channel.facility = "other"
    for wrong in [(1, "o"), ("f",), ("f", b"o")]:
        with pytest.raises(TypeError):
            vell.LogChannel(*wrong)


@pytest.mark.parametrize("flag, log_type", [(1, 0), (32, 1), (2, 2), (4, 3), (8, 3), (64, 0),
                                            (0x104, 3)])
def test_log_maps_flags_to_types(flag, log_type):
    capture.threshold = 0
    capture.Start()
    vell.LogChannel("map", "flags").Log("m", flag)
    assert capture.GetEntries()[0][2:5:2] == (log_type, "m")


def test_log_takes_str_or_bytes():
    capture.Start()
    channel = vell.LogChannel("t", "o")
    channel.Log("caf\u00e9", 2)
    channel.Log(b"raw", 2, 7)
    assert [e[4] for e in capture.GetEntries()] == ["raw", "caf\u00e9"]
    with pytest.raises(TypeError, match="^expected string or unicode object$"):
        channel.Log(5)
    with pytest.raises(TypeError, match="^expected string or unicode$"):
        channel.LogCounter(5)


def test_is_open_follows_the_listeners():
    channel = vell.LogChannel("open", "x")
    assert channel.IsOpen() == 0  # no listener for info messages
    capture.threshold = 0
    capture.Start()
    assert (channel.IsOpen(), channel.IsOpen(4)) == (1, 1)


def test_log_counter_goes_through_an_overridden_log():
    class Counting(vell.LogChannel):
        def __init__(self, *args):
            self.seen = []

        def Log(self, message, flag=1):
            self.seen.append((message, flag))

    channel = Counting("sub", "class")
    assert channel.LogCounter("counted") is None
    assert channel.seen == [("counted", 1)]


# ---- the echo to Python ------------------------------------------------------------------

def test_echo_gets_main_thread_messages_at_its_threshold():
    echoed = []
    vell.pyos.SetLogEchoFunction(9, lambda *message: echoed.append(message))
    assert vell.pyos.GetLogEchoFunction()[0] == 3
    fx.LogText("echo", "main", 2, "below")
    fx.LogText("echo", "main", 3, "error")
    fx.LogOnThread("echo", "thread", 3, "from another thread")
    assert echoed == [(3, "echo", "main", "error")]
    vell.pyos.SetLogEchoFunction(-4, None)
    assert vell.pyos.GetLogEchoFunction() == (0, None)


def test_a_failing_echo_is_disabled_once_with_its_message():
    calls = []

    def failing(*message):
        calls.append(message)
        raise RuntimeError("boom")

    capture.threshold = 0
    capture.Start()
    vell.pyos.SetLogEchoFunction(0, failing)
    fx.LogText("echo", "fail", 1, "first")
    fx.LogText("echo", "fail", 1, "second")
    assert calls == [(1, "echo", "fail", "first")]
    assert vell.pyos.GetLogEchoFunction() == (0, failing)
    texts = [(e[0], e[1], e[2], e[4]) for e in capture.GetEntries()]
    assert ("vell", "Main", 3, "Error while calling Python logging callback function. "
            "Disabling logging in Python!") in texts
    vell.pyos.SetLogEchoFunction(0, failing)  # installing again clears the mark
    fx.LogText("echo", "fail", 1, "third")
    assert len(calls) == 2


def test_messages_logged_inside_the_echo_are_not_echoed():
    echoed = []

    def echo(*message):
        echoed.append(message)
        vell.LogChannel("inside", "echo").Log("nested", 4)

    vell.pyos.SetLogEchoFunction(0, echo)
    fx.LogText("outer", "o", 1, "outer")
    assert echoed == [(1, "outer", "o", "outer")]


@pytest.mark.parametrize("args, text", [((1,), "Function accepts two arguments (threshold, callable)"),
                                        (("x", None), "Function accepts two arguments (threshold, callable)"),
                                        ((1, 5), "Argument must be None or callable")])
def test_echo_argument_errors(args, text):
    with pytest.raises(TypeError, match="^%s$" % text.replace("(", r"\(").replace(")", r"\)")):
        vell.pyos.SetLogEchoFunction(*args)
