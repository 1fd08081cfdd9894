"""runhost end to end: exit codes, quitting, signals, the interpreter's main, output as it
happens."""

import os
import select
import signal
import subprocess
import sys
import time

import pytest

from conftest import RUNHOST, TIMEOUT

# (run() body, exit code)
EXIT_CASES = [
    ("sys.exit()", 0),
    ("sys.exit(None)", 0),
    ("sys.exit('x')", 1),
    ("sys.exit(3)", 3),
    ("raise ValueError('boom')", 1),
    ("vell.os.Terminate(7)", 7),
    ("sys.excepthook(*_error()); sys.exit()", 1),
]


@pytest.mark.parametrize("body,code", EXIT_CASES)
def test_exit_codes(host, body, code):
    host.script(
        """
        import sys, vell
        def _error():
            try:
                raise KeyError('k')
            except KeyError:
                return sys.exc_info()
        def run():
            %s
        """ % body
    )
    result = host.run()
    assert result.returncode == code, result.stderr
    assert "Terminating process by request - returning %d" % code in result.stderr


def test_an_exception_in_run_is_reported_with_its_traceback(host):
    host.script("def run():\n    raise ValueError('boom')\n")
    result = host.run()
    assert result.returncode == 1
    assert "Unhandled Python exception" in result.stderr and "ValueError: boom" in result.stderr


def test_a_syntax_error_in_autoexec_gives_1(host):
    host.script("def run(:\n")
    result = host.run()
    assert result.returncode == 1
    assert "SyntaxError" in result.stderr


def test_without_autoexec_the_default_prints_usage_and_gives_2(host):
    result = host.run()
    assert result.returncode == 2
    assert "usage: runhost lib=DIR" in result.stderr


def test_one_frame_is_pumped_after_the_quit_message(host):
    host.script(
        """
        import runhost, stackless, vell, atexit
        def counter():
            runhost.PostQuitMessage()
            posted = vell.os.framesTotal
            while True:
                vell.synchro.Yield()
                print("frames after the quit:", vell.os.framesTotal - posted, flush=True)
        def run():
            stackless.tasklet(counter)()
        """
    )
    result = host.run()
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["frames after the quit: 1"]


QUIT_SCRIPT = """
import atexit, sys, vell, stackless
atexit.register(lambda: print("atexit ran", flush=True))
def ticker():
    while True:
        vell.synchro.Sleep(20)
def run():
    vell.os.sleeptime = 20
    stackless.tasklet(ticker)()
    print("running", flush=True)
"""


def wait_for_line(process, text, timeout=TIMEOUT):
    """Reads stdout lines until one equals text, without waiting for the process to end."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        ready, _, _ = select.select([process.stdout], [], [], deadline - time.monotonic())
        if not ready:
            break
        line = process.stdout.readline()
        if not line:
            break
        if line.rstrip("\n") == text:
            return time.monotonic()
    raise AssertionError("no line %r from the host" % text)


@pytest.mark.parametrize("signal_number", [signal.SIGTERM, signal.SIGINT])
def test_a_quit_signal_ends_cleanly_with_0_and_runs_atexit(host, signal_number):
    host.script(QUIT_SCRIPT)
    process = host.start()
    try:
        wait_for_line(process, "running")
        process.send_signal(signal_number)
        out, err = process.communicate(timeout=TIMEOUT)
    finally:
        process.kill()
    assert process.returncode == 0, err
    assert "atexit ran" in out


def test_a_second_sigint_against_a_busy_tasklet_ends_at_once_with_130(host):
    host.script(
        """
        import stackless
        def busy():
            print("busy", flush=True)
            while True:
                pass
        def run():
            stackless.tasklet(busy)()
        """
    )
    process = host.start()
    try:
        wait_for_line(process, "busy")
        process.send_signal(signal.SIGINT)
        time.sleep(0.2)
        assert process.poll() is None  # the first one waits for the loop
        process.send_signal(signal.SIGINT)
        process.wait(timeout=TIMEOUT)
    finally:
        process.kill()
    assert process.returncode == 130


def test_lines_come_through_a_pipe_as_they_happen(host):
    host.script(
        """
        import runhost, stackless, vell
        def talker():
            print("first", flush=False)
            vell.synchro.Sleep(1500)
            print("second")
            runhost.PostQuitMessage()
        def run():
            stackless.tasklet(talker)()
        """
    )
    process = host.start()
    try:
        first = wait_for_line(process, "first")
        second = wait_for_line(process, "second")
        process.communicate(timeout=TIMEOUT)
    finally:
        process.kill()
    # The first line arrived long before the second was written.
    assert second - first > 0.5
    assert process.returncode == 0


# (arguments after /py, file contents or None, expected stdout, exit code)
PY_CASES = [
    (["-c", "import sys, vell; print(sys.argv, vell.GetBranch())", "a"], None,
     "['-c', 'a'] 2019-QUARM", 0),
    (["SCRIPT", "x", "y"], "import sys; print(sys.argv[1:], __name__)", "['x', 'y'] __main__", 0),
    (["-m", "pymain_module", "z"], "import sys; print(__name__, sys.argv[1:]); sys.exit(4)",
     "__main__ ['z']", 4),
]


@pytest.mark.parametrize("args,contents,stdout,code", PY_CASES)
def test_py_runs_the_interpreter_main(host, args, contents, stdout, code):
    if contents is not None:
        name = "pymain_module.py" if "-m" in args else "pymain_script.py"
        path = host.script(contents, name)
        args = [path if a == "SCRIPT" else a for a in args]
    result = host.run("/py", *args)
    assert result.stdout.strip() == stdout, result.stderr
    assert result.returncode == code


def test_host_configuration(host):
    host.script(
        """
        import os, sys, signal, vell
        def run():
            print(sys.argv, sys.flags.no_site, sys.flags.ignore_environment,
                  sys.dont_write_bytecode, sys.warnoptions,
                  signal.getsignal(signal.SIGINT) is signal.SIG_DFL or
                  signal.getsignal(signal.SIGINT) is None,
                  vell.os.pid == os.getpid(), vell.os.HasStartupArg("flag"),
                  vell.os.GetStartupArgValue("key"))
            sys.exit(0)
        """
    )
    result = host.run("/flag", "key=v")
    assert result.stdout.split() == ["['']", "1", "1", "True", "['d']", "True", "True", "True", "v"]


def test_marshal_errors_are_the_hosts_unmarshal_error(host):
    host.script(
        "import vell\n"
        "def run():\n"
        "    try:\n"
        "        vell.marshal.Load(b'}\\x01\\x02\\x0cposix.system')\n"
        "    except UnmarshalError as error:\n"
        "        print(isinstance(error, RuntimeError), error.args[1])\n"
        "    raise SystemExit(0)\n")
    result = host.run()
    assert result.returncode == 0, result.stderr
    assert "True HACKER WARNING! object posix.system is not in whitelist" in result.stdout


def test_a_plain_interpreter_on_the_module_folder_finds_the_default_scripts(tmp_path):
    # Only the built modules' folder on the path, as the README's command has it.
    code = ("import sys, vell, autoexec, pythonstatus\n"
            "ran = []\n"
            "t = vell.pyos.CreateTasklet(lambda: ran.append(1), ())\n"
            "vell.os.Pump()\n"
            "print(type(t).__module__, ran)\n")
    result = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True,
                            text=True, timeout=TIMEOUT, env=dict(os.environ))
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "vellpy [1]"
