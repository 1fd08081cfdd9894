"""Scripts inside the host's frame: the exception handler, the streams, timeslice records."""

import pytest

QUIT = """
import runhost, vell
def quit_later(frames):
    vell.os.sleeptime = 5  # yielders alone ask for no early frame
    for _ in range(frames):
        vell.synchro.Yield()
    runhost.PostQuitMessage()
"""


def test_the_exception_handler_gets_where_for_a_tasklet_and_for_a_synchro_ticker(host):
    host.script("""
        import sys, stackless, vell
        from quitter import quit_later
        seen = []
        def handler(type_, value, traceback, where):
            seen.append((type_.__name__, str(value), where))
        def broken_ticker():
            vell.synchro.tickers.remove(entry)
            raise KeyError("ticker")
        entry = (broken_ticker, "broken")
        def run():
            vell.pyos.exceptionHandler = handler
            stackless.tasklet(lambda: 1 / 0)()
            vell.synchro.tickers.append(entry)
            def report():
                quit_later(5)
                print("SEEN", sorted(seen))
            stackless.tasklet(report)()
        """)
    host.script(QUIT, name="quitter.py")
    result = host.run()
    assert result.returncode == 0, result.stderr
    assert ("SEEN [('KeyError', \"'ticker'\", 'VellPyOS::PyError()'), "
            "('ZeroDivisionError', 'division by zero', 'PumpPython::Scheduler')]") in result.stdout


def test_streams_are_python_events_and_nolog_text_is_printed_bare_and_never_logged(host):
    host.script("""
        import sys, vell
        def run():
            print(type(sys.stdout).__name__, type(sys.stderr).__name__, sys.stdout.encoding,
                  sys.stdout.isatty(), sys.stdout.writable())
            try:
                sys.stdout.fileno()
            except Exception as e:
                print("fileno", type(e).__name__)
            for bad in (b"bytes", 3, None):
                try:
                    sys.stdout.write(bad)
                except TypeError:
                    print("refused", type(bad).__name__)
            sys.stdout.write("#nolog: out bare\\n")
            sys.stderr.write("#nolog: err bare\\n")
            sys.logerr.write("#nolog: never logged")
            sys.logerr.write("logged error")
            sys.logwarn.write("\\n")
            sys.stderr.write("shown once\\n")
            sys.exit(0)
        """)
    result = host.run()
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == "PythonEvents PythonEvents utf-8 False True"
    assert lines[1] == "fileno UnsupportedOperation"
    assert lines[2:5] == ["refused bytes", "refused int", "refused NoneType"]
    assert "out bare" in lines and "#nolog" not in result.stdout
    assert "err bare\n" in result.stderr and "#nolog" not in result.stderr
    assert "never logged" not in result.stderr
    assert "Python Logs:logged error" in result.stderr
    assert result.stderr.count("shown once") == 1, result.stderr  # logged, not echoed again


def test_a_tasklet_busy_for_300_ms_leaves_one_timeslice_record(host):
    host.script("""
        import time, stackless, vell
        from quitter import quit_later
        def busy():
            time.sleep(0.3)  # holds the main thread without a switch
        def run():
            t = stackless.tasklet(busy)()
            def report():
                quit_later(3)
                print("WARNINGS", list(vell.pyos.taskletTimer.taskletWarnings.values()))
            stackless.tasklet(report)()
        """)
    host.script(QUIT, name="quitter.py")
    result = host.run()
    assert result.returncode == 0, result.stderr
    records = [line for line in result.stderr.splitlines() if "!! timeslice" in line]
    assert len(records) == 1, result.stderr
    assert '"what": "switching to"' in records[0]
    warnings = [line for line in result.stdout.splitlines() if line.startswith("WARNINGS")]
    assert warnings and "(3" in warnings[0], result.stdout
