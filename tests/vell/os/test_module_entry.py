"""The module's entry in a plain interpreter: its small functions, exit patching that records
without forcing, the start-up switches, and the atomic file functions."""

import os
import subprocess
import sys
import textwrap

import pytest
import vell

from conftest import run_python


def test_version_functions():
    assert vell.GetChangelist() == "1583932"
    assert vell.GetBranch() == "2019-QUARM"
    assert vell.GetChangelist.__doc__ == "Reports the changelist of the vell library"
    assert vell.AttachToLogServer() is None
    assert vell.__func_signatures__["AttachToLogServer"] == {
        "rtype": "None", "parameters": (), "optionalCount": 0}


def test_exit_patches_are_in_place():
    assert sys.exit.__name__ == "exit" and sys.excepthook.__name__ == "excepthook"
    assert sys.exit.__doc__ == (
        "Pathed sys.exit that records process exit code.\nPart of Vell exit patching")
    assert sys.excepthook.__doc__ == (
        "Pathed sys.excepthook that records process exit code.\nPart of Vell exit patching")
    with pytest.raises(SystemExit) as raised:
        sys.exit(3)
    assert raised.value.code == 3


# (code run after import vell, exit status): plain mode keeps Python's own status.
PLAIN_EXIT_CASES = [
    ("sys.exit()", 0),
    ("sys.exit(None)", 0),
    ("sys.exit('x')", 1),
    ("sys.exit(3)", 3),
    ("sys.excepthook(*(lambda: (lambda e: (type(e), e, None))(KeyError('k')))())", 0),
]


@pytest.mark.parametrize("code,status", PLAIN_EXIT_CASES)
def test_plain_mode_records_but_never_forces_the_exit_status(code, status):
    result = run_python("import sys, vell\n" + code)
    assert result.returncode == status, result.stderr


def test_a_failing_pytest_run_still_fails(tmp_path):
    (tmp_path / "test_fails.py").write_text("import vell\n\ndef test_fails():\n    assert False\n")
    result = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider"],
                            capture_output=True, text=True, timeout=60, cwd=str(tmp_path))
    assert result.returncode == 1, result.stdout + result.stderr


def test_memory_load_switch_allocates_in_100mb_blocks():
    result = run_python("import vell", "/memoryLoad=250", "/logDebugger")
    lines = [l for l in result.stderr.splitlines() if "artificial memory load" in l]
    assert lines == [
        "[I] vell/Main:Allocated 100 MB for artificial memory load",
        "[I] vell/Main:Allocated 100 MB for artificial memory load",
        "[I] vell/Main:Allocated 50 MB for artificial memory load",
    ]
    assert result.returncode == 0


@pytest.mark.parametrize("threshold,info_shown", [(-2, True), (0, True), (7, False)])
def test_enable_debugger_logging_clamps_its_threshold(threshold, info_shown):
    result = run_python(textwrap.dedent("""
        import vell, stackless
        vell.EnableDebuggerLogging(%d)
        stackless.tasklet(lambda: 1 / 0)()
        vell.os.sleeptime = 0
        vell.os.Pump()
        vell.os.Terminate(0)
        """ % threshold))
    assert "[E] vell/Python Logs:Unhandled Python exception" in result.stderr
    assert ("[I] vell/OS:Terminating process by request" in result.stderr) == info_shown
    with pytest.raises(TypeError):
        vell.EnableDebuggerLogging("3")


def test_atomic_file_round_trip_leaves_no_temporaries(tmp_path):
    path = tmp_path / "data.bin"
    for contents in (b"first", bytearray(b"second \x00 bytes"), memoryview(b"third"), b""):
        assert vell.AtomicFileWrite(str(path), contents) is None
        assert vell.AtomicFileRead(str(path)) == bytes(contents)
    assert vell.AtomicFileRead(os.fsencode(path)) == b""
    os.chmod(path, 0o640)
    vell.AtomicFileWrite(str(path), b"again")
    assert os.stat(path).st_mode & 0o777 == 0o640
    assert os.listdir(tmp_path) == ["data.bin"]


@pytest.mark.parametrize("call,error,text", [
    (lambda d: vell.AtomicFileWrite(str(d / "f"), "text"), TypeError, "expected a buffer object"),
    (lambda d: vell.AtomicFileWrite(str(d / "f"), 5), TypeError, "expected a buffer object"),
    (lambda d: vell.AtomicFileRead(str(d / "missing")), FileNotFoundError, None),
    (lambda d: vell.AtomicFileWrite(str(d / "no" / "f"), b"x"), FileNotFoundError, None),
    (lambda d: vell.AtomicFileRead(str(d)), IsADirectoryError, None),
    (lambda d: vell.AtomicFileRead(5), TypeError, None),
    (lambda d: vell.AtomicFileRead("a\0b"), ValueError, None),
    (lambda d: vell.AtomicFileRead(), TypeError, None),
])
def test_atomic_file_bad_input(tmp_path, call, error, text):
    with pytest.raises(error) as raised:
        call(tmp_path)
    if text:
        assert str(raised.value) == text
    assert not any(name.endswith(".tmp") for name in os.listdir(tmp_path))


def test_a_failed_atomic_write_keeps_the_old_file(tmp_path):
    path = tmp_path / "kept.txt"
    path.write_bytes(b"old contents")
    # The file-size limit stops the write part way; the old file must survive whole.
    result = run_python(textwrap.dedent("""
        import resource, signal, sys, vell
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (4, 4))
        try:
            vell.AtomicFileWrite(sys.argv[1], b"new contents that do not fit")
        except OSError as error:
            print(type(error).__name__)
        """), str(path))
    assert result.stdout.strip() in ("OSError",), result.stderr
    assert path.read_bytes() == b"old contents"
    assert os.listdir(tmp_path) == ["kept.txt"]
