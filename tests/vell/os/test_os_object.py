"""`vell.os` from Python: its stored members (defaults, access, persistence), its methods and
its start-up arguments."""

import os
import signal

import pytest
import vell

from conftest import pump, run_python

INT, FLOAT, DOUBLE, BOOL, INT64, PYOBJECT, WSTRING = 1, 2, 3, 4, 9, 11, 24
R, RW, PERSIST = 1, 3, 0x10

# (name, type code, edit flags, default)
MEMBERS = [
    ("framesTotal", INT, R, None),
    ("ioRunsTotal", INT, R, 0),
    ("fps", DOUBLE, R | PERSIST, None),
    ("fpsRefreshRate", INT64, RW, 10_000_000),
    ("lockFramerate", DOUBLE, RW, 0.0),
    ("minSimDilation", DOUBLE, RW, 0.1),
    ("maxSimDilation", DOUBLE, RW, 1.0),
    ("simDilation", DOUBLE, R, 1.0),
    ("desiredSimDilation", DOUBLE, R, 1.0),
    ("dilationOverloadThreshold", INT64, RW, 100_000_000),
    ("dilationUnderloadThreshold", INT64, RW, 20_000_000),
    ("dilationOverloadAdjustment", DOUBLE, RW, 0.8254),
    ("dilationUnderloadAdjustment", DOUBLE, RW, 1.059254),
    ("slugTimeMinMs", FLOAT, RW, 0.0),
    ("slugTimeMaxMs", FLOAT, RW, 0.0),
    ("useSimpleCatchupLoop", BOOL, RW, True),
    ("useNominalDeltaT", BOOL, RW, False),
    ("useSmoothedDeltaT", BOOL, RW, False),
    ("nominalDeltaT_sec", FLOAT, RW, pytest.approx(0.033)),
    ("timeScaler", FLOAT, RW, 1.0),
    ("sleeptime", INT, RW | PERSIST, None),
    ("overridefg", INT, RW | PERSIST, 0),
    ("debuglevel", INT, RW, 0),
    ("languageID", WSTRING, RW, "EN"),
    ("miniDump", BOOL, RW, False),
    ("pid", INT, R, None),
    ("externalTime", INT64, R, None),
    ("useRDTSC", BOOL, RW, False),
    ("frameClock", PYOBJECT, RW, None),
    ("advanceTimeInPump", BOOL, RW, True),
    ("frameTimeTimeout", INT, RW, 0),
    ("timeSyncAdjust", INT64, RW, 0),
    ("timeSyncAdjustFactor", DOUBLE, RW, 0.02),
    ("isOnMainTasklet", BOOL, R, None),
]


def members():
    return vell.GetClassInfo()["VellOS"][2]


def test_the_class_record_lists_every_member_in_order():
    assert list(members()) == [m[0] for m in MEMBERS]


@pytest.mark.parametrize("name,code,flags,default", MEMBERS)
def test_member_type_access_and_default(name, code, flags, default):
    entry = members()[name]
    assert (entry["type"], entry["editflags"]) == (code, flags)
    if default is not None:
        assert getattr(vell.os, name) == default
    if flags & 2 == 0:
        with pytest.raises(Exception):
            setattr(vell.os, name, getattr(vell.os, name))


def test_members_write_through():
    vell.os.debuglevel = 1
    vell.os.languageID = "DE"
    try:
        assert (vell.os.debuglevel, vell.os.languageID) == (1, "DE")
        pump(1)  # the heap checks run and find the guards intact
    finally:
        vell.os.debuglevel = 0
        vell.os.languageID = "EN"


def test_the_class_stays_out_of_the_module_namespace():
    assert not hasattr(vell, "VellOS") and not hasattr(vell, "VellPyOS")
    assert "VellOS" in vell.GetClassInfo()


def test_methods_and_their_signatures():
    info = vell.GetClassInfo()["VellOS"]
    names = list(info[3])
    assert names[:5] == ["EnableSimDilation", "RegisterClientIDForSimTimeUpdates",
                         "UnregisterClientIDForSimTimeUpdates", "TesselIoFastWakeup",
                         "TesselIoManualWakeup"]
    later = ["Pump", "Terminate", "StacklessMain"]
    assert [name for name in names if name in later] == later
    assert names.index("TesselIoManualWakeup") < names.index("Pump")
    assert info[3]["Pump"] == "Pump up the volume"
    assert info[0]["signatures"]["Pump"] == {"rtype": "None", "parameters": (),
                                              "optionalCount": 0}
    frames = vell.os.framesTotal
    assert vell.os.Pump() is None
    assert vell.os.framesTotal == frames + 1
    with pytest.raises(TypeError):
        vell.os.Pump(1)
    with pytest.raises(TypeError):
        vell.os.Terminate("x")


def test_pump_counts_frames_and_measures_them():
    before = vell.os.framesTotal
    pump(5)
    assert vell.os.framesTotal == before + 5
    assert vell.os.fps > 0.0
    assert vell.os.isOnMainTasklet is True


def test_startup_arguments_from_python():
    saved = vell.os.GetStartupArgs()
    try:
        assert vell.os.SetStartupArgs(["prog", "/k=v", b"flag"]) is None
        assert vell.os.GetStartupArgs() == ["prog", "/k=v", "flag"]
        assert vell.os.HasStartupArg("k") and vell.os.HasStartupArg("flag")
        assert not vell.os.HasStartupArg("K")
        assert vell.os.GetStartupArgValue("k") == "v"
        assert vell.os.GetStartupArgValue("nothing") == ""
    finally:
        vell.os.SetStartupArgs(saved)


@pytest.mark.parametrize("value,text", [
    (5, "Could not match argument 0 to expected type: sequence expected."),
    ("prog", "Could not match argument 0 to expected type: sequence expected."),
    (["prog", 5], "Could not match item 1 in argument 0 to expected type."),
])
def test_startup_arguments_refuse_what_is_not_a_list_of_texts(value, text):
    saved = vell.os.GetStartupArgs()
    with pytest.raises(TypeError) as raised:
        vell.os.SetStartupArgs(value)
    assert str(raised.value) == text
    assert vell.os.GetStartupArgs() == saved


def test_crash_reporter_functions_without_a_reporter():
    assert vell.IsBreakpadEnabled() is False
    assert vell.SetCrashKeyValues("key", "value") is None
    assert vell.SetCrashSessionId(1 << 40) is None
    assert vell.EnableBreakpad(True) is None
    assert vell.CrashHorribly(False) is None
    assert vell.__func_signatures__["SetCrashSessionId"]["parameters"] == ("long",)


@pytest.mark.parametrize("call,line,signals", [
    ("vell.CrashHorribly(True)", "About to throw an exception that will kill the current process.",
     (signal.SIGFPE,)),
    ("vell.PureVirtualCall()", "About to make a pure virtual call.", (signal.SIGABRT,)),
])
def test_crash_functions_end_the_process(call, line, signals):
    result = run_python("import vell\n" + call, "/logDebugger")
    # Under the sanitizers their own handler reports the fault and aborts.
    allowed = signals + ((signal.SIGABRT,) if "asan" in os.environ.get("LD_PRELOAD", "") else ())
    assert -result.returncode in allowed, result.stderr
    assert "[E] vell/Main:" + line in result.stderr


@pytest.mark.parametrize("method,initial", [("TesselIoFastWakeup", False),
                                            ("TesselIoManualWakeup", True)])
def test_wakeup_switches_answer_their_previous_setting(method, initial):
    switch = getattr(vell.os, method)

    class NoTruth:
        def __bool__(self):
            raise ValueError("no truth")

    with pytest.raises(ValueError):
        switch(NoTruth())
    assert switch(True) is initial  # the failed call changed nothing
    assert switch([]) is True
    assert switch(initial) is False
