"""The module's unload at the end of the process, in the host and in a plain interpreter: once,
while the interpreter still exists, and nothing after it ends the process abnormally."""

import os
import subprocess
import sys

import pytest

from conftest import TIMEOUT

UNLOAD_LINE = "[I] vell/Main:Vell module terminating"


def run_plain(host, *switches):
    return subprocess.run([sys.executable, "-c", "import vell", *switches, "/logDebugger"],
                          capture_output=True, text=True, timeout=TIMEOUT, env=dict(os.environ))


def run_host(host, *switches):
    host.script("import sys\ndef run():\n    sys.exit()\n")
    return host.run(*switches, "/logDebugger")


@pytest.mark.parametrize("run", [run_plain, run_host], ids=["python3", "runhost"])
@pytest.mark.parametrize("switches", [(), ("/memoryTracking",), ("/memoryGuards",)],
                         ids=["plain", "memoryTracking", "memoryGuards"])
def test_the_unload_runs_once_before_the_interpreter_ends(host, run, switches):
    result = run(host, *switches)
    assert result.returncode == 0, result.stderr[-2000:]
    lines = result.stderr.splitlines()
    assert [l for l in lines if l == UNLOAD_LINE] == [UNLOAD_LINE]
    if run is run_host:
        # The scripts are shut down first, the interpreter goes after the unload.
        assert lines.index("[I] vell/Python Logs:Finished running vellpy.Shutdown") < \
            lines.index(UNLOAD_LINE)


def test_the_unload_takes_the_class_list_out_of_the_registry():
    # Exit functions run last registered first: this one runs after the module's unload.
    code = ("import atexit\n"
            "atexit.register(lambda: print('after', len(vell.classes.GetClassTypes('vell'))))\n"
            "import vell\n"
            "print('before', len(vell.classes.GetClassTypes('vell')))\n")
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                            timeout=TIMEOUT)
    assert result.returncode == 0, result.stderr
    counts = dict(line.split() for line in result.stdout.splitlines())
    assert int(counts["before"]) > 0 and counts["after"] == "0"
