"""Shared helpers of the diagnostics' tests: the recording Telemetry plug-in seen through ctypes."""

import ctypes
import os

import pytest
import vell
import vell_testfixtures as fx

CALLS = ["startup", "open", "close", "tick", "message", "enterZone", "leaveZone", "setCaptureMask",
         "beginTimeSpan", "endTimeSpan", "nameLock", "nameThread", "lockTry", "lockAcquired",
         "lockReleased", "alloc", "free", "plot"]


class Event(ctypes.Structure):
    _fields_ = [("call", ctypes.c_int32), ("kind", ctypes.c_int32), ("object", ctypes.c_void_p),
                ("number", ctypes.c_uint64), ("value", ctypes.c_float), ("text", ctypes.c_char * 160)]


class FakeTelemetry:
    """The plug-in the library loads (the same handle): its recordings since the last reset."""

    def __init__(self):
        self.lib = ctypes.CDLL(fx.FakeTelemetryPath())
        self.lib.FakeTelemetryCount.restype = ctypes.c_uint32
        self.lib.FakeTelemetryEventAt.restype = ctypes.POINTER(Event)
        self.lib.FakeTelemetryEventAt.argtypes = [ctypes.c_uint32]
        self.lib.FakeTelemetryReset.argtypes = [ctypes.c_int32]

    def reset(self):
        self.lib.FakeTelemetryReset(0)

    def events(self, *calls):
        found = []
        for i in range(self.lib.FakeTelemetryCount()):
            event = self.lib.FakeTelemetryEventAt(i).contents
            name = CALLS[event.call]
            if not calls or name in calls:
                found.append((name, event.kind, event.number, event.text.decode()))
        return found

    def zones(self):
        """Zone events as ("enter", mask, name) and ("leave", mask)."""
        result = []
        for name, kind, number, text in self.events("enterZone", "leaveZone"):
            result.append(("enter", kind, text) if name == "enterZone" else ("leave", number))
        return result


@pytest.fixture
def fake():
    os.environ["VELL_TELEMETRY_LIBRARY"] = fx.FakeTelemetryPath()
    telemetry = FakeTelemetry()
    telemetry.reset()
    return telemetry
