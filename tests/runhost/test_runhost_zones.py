"""The Telemetry zones of the host's frame and of the log and stream back-ends, recorded by the
recording plug-in while runhost pumps its frames.

Run as a script to print the zones recorded:
  PYTHONPATH=build/python /usr/bin/python3 tests/runhost/test_runhost_zones.py
"""

import http.server
import json
import os
import socket
import subprocess
import sys
import tempfile
import textwrap
import threading

BUILD = os.environ.get("VELL_BINARY_DIR", os.path.join(os.path.dirname(__file__), "../../build"))
RUNHOST = os.path.join(BUILD, "src", "runhost", "runhost")
PYTHON_DIR = os.path.join(BUILD, "python")
TIMEOUT = 60

REPLAYED = 1
FRAME = ("Main loop", "VellOS/PumpOS")
# Each zone: its enclosing zones on its thread when it opens (None: any, it runs on its own
# thread). A tasklet's zones nest in that tasklet's own stack.
ZONES = [
    ("Main loop", ()),
    ("VellOS/PumpOS", ("Main loop",)),
    ("VellOS/PumpOS/DoSleep", FRAME),
    ("VellOS/ComputeTimeValues", FRAME),
    ("Vell/StacklessIO", FRAME),
    ("Vell/synchro", FRAME),
    ("Vell/RunWatchdog", FRAME),
    ("VellOS/PumpOS/VariableTickers", FRAME),
    ("VellOS/PumpOS/CatchupTickers", FRAME),
    ("VellResMan::Update", FRAME),
    ("Synchro::SleepWallclock", ()),
    ("Synchro::SleepSim", ()),
    ("Synchro::SleepUntilWallclock", ()),
    ("Synchro::SleepUntilSim", ()),
    ("Synchro::Yield", ()),
    ("Synchro::Wakeup", ()),
    ("Synchro::WakeupAtWallclock", ()),
    ("Synchro::WakeupAtSim", ()),
    ("ZOR::FileLoggingThreadFunc", None),
    ("ZOR::LogToFile", None),
    ("ZOR::NetworkLoggingThreadFunc", None),
    ("ZOR::LogToNetwork", None),
    ("LogToPython", None),
    ("VellNetworkStream::WriteHeaderCallback", None),
    ("VellNetworkStream::WriteMemoryCallback", None),
]

# The host's script: a few frames that reach every zone above, then the plug-in's recordings as
# (thread, call, kind, name) in a JSON file.
SCRIPT = """
import ctypes, json, sys, time, stackless, vell, runhost
sys.path.insert(0, {python_dir!r})
import vell_testfixtures as fx

class Event(ctypes.Structure):
    _fields_ = [("call", ctypes.c_int32), ("kind", ctypes.c_int32), ("object", ctypes.c_void_p),
                ("number", ctypes.c_uint64), ("value", ctypes.c_float),
                ("text", ctypes.c_char * 160), ("thread", ctypes.c_uint64)]

plugin = ctypes.CDLL({plugin!r})
plugin.FakeTelemetryCount.restype = ctypes.c_uint32
plugin.FakeTelemetryEventAt.restype = ctypes.POINTER(Event)
plugin.FakeTelemetryEventAt.argtypes = [ctypes.c_uint32]
ENTER, LEAVE = 5, 6

def save():
    events = []
    for i in range(plugin.FakeTelemetryCount()):
        e = plugin.FakeTelemetryEventAt(i).contents
        if e.call in (ENTER, LEAVE):
            events.append((e.thread, e.call == ENTER, e.kind if e.call == ENTER else e.number,
                           e.text.decode()))
    with open({out!r}, "w") as f:
        json.dump(events, f)

def driver():
    try:
        steps()
    finally:
        save()
        runhost.PostQuitMessage()

def steps():
    s = vell.synchro
    def sleep(call, *args):
        return lambda: call(*args)
    woken = [stackless.tasklet(sleep(s.SleepWallclock, 60000))() for _ in range(2)]
    sim = stackless.tasklet(sleep(s.SleepSim, 60000))()
    stackless.tasklet(sleep(s.SleepUntilWallclock, 0))()
    stackless.tasklet(sleep(s.SleepUntilSim, 0))()
    s.Yield()
    s.Wakeup(woken[0])
    s.WakeupAtWallclock(woken[1], 0)
    s.WakeupAtSim(sim, 0)
    s.Yield()
    vell.os.useSimpleCatchupLoop = False
    s.Sleep(5)
    s.Yield()
    vell.os.useSimpleCatchupLoop = True
    # The back-ends, each on its own thread or callback.
    vell.pyos.SetLogEchoFunction(0, lambda *args: None)
    vell.EnableFileLogging({folder!r}, "r")
    vell.EnableNetworkLogging("127.0.0.1", {udp_port}, "zones", 0)
    fx.LogText("zones", "test", 3, "a record for every back-end")
    stream = vell.VellNetworkStream({url!r})
    stream.read()
    stream.close()
    s.Sleep(200)  # the logging threads take their entries
    vell.DisableNetworkLogging()
    vell.pyos.SetLogEchoFunction(0, None)
    vell.DisableFileLogging()

def run():
    vell.os.sleeptime = 5
    fx.IdleCatchupTickerInstall("zones ticker", 1)
    stackless.tasklet(driver)()
"""


class Body(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", "5")
        self.end_headers()
        self.wfile.write(b"hello")

    def log_message(self, *args):
        pass


def record_zones():
    """Runs the host once; its zone enters as (name, kind, enclosing zones, thread)."""
    import vell_testfixtures as fx

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Body)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind(("127.0.0.1", 0))
    try:
        with tempfile.TemporaryDirectory() as folder:
            out = os.path.join(folder, "zones.json")
            logs = os.path.join(folder, "logs")
            os.mkdir(logs)
            with open(os.path.join(folder, "autoexec.py"), "w") as f:
                f.write(textwrap.dedent(SCRIPT.format(
                    python_dir=os.path.abspath(PYTHON_DIR), plugin=fx.FakeTelemetryPath(), out=out,
                    folder=logs, udp_port=udp.getsockname()[1],
                    url="http://127.0.0.1:%d/body" % server.server_address[1])))
            env = dict(os.environ, VELL_TELEMETRY_LIBRARY=fx.FakeTelemetryPath())
            done = subprocess.run([RUNHOST, "lib=%s" % folder, "telemetryServer=127.0.0.1"],
                                  capture_output=True, text=True, timeout=TIMEOUT, env=env)
            assert done.returncode == 0, done.stderr
            with open(out) as f:
                events = json.load(f)
    finally:
        server.shutdown()
        server.server_close()
        udp.close()
    stacks, entered = {}, []
    for thread, enter, kind, name in events:
        stack = stacks.setdefault(thread, [])
        if enter:
            entered.append((name, kind, tuple(stack), thread))
            stack.append(name)
        elif stack:
            stack.pop()
    return entered


def test_every_zone_opens_with_capture_kind_2_in_its_nesting():
    entered = record_zones()
    missing = []
    for name, enclosing in ZONES:
        seen = [(kind, nesting) for zone, kind, nesting, _ in entered if zone == name]
        if not seen:
            missing.append(name)
            continue
        # A zone reopened after a tasklet switch carries the replay's kind 1.
        assert {kind for kind, _ in seen} - {REPLAYED} == {2}, (name, seen)
        if enclosing is not None:
            assert enclosing in {nesting for _, nesting in seen}, (name, seen)
    assert missing == []


if __name__ == "__main__":
    for name, kind, nesting, thread in record_zones():
        print(thread, kind, " / ".join(nesting + (name,)))
