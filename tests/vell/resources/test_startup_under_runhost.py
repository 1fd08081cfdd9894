"""The worker count and priority the host's start-up arguments give."""
import os

import pytest

BUILD = os.environ.get("VELL_BINARY_DIR", os.path.join(os.path.dirname(__file__), "../../../build"))
RUNHOST = os.path.join(BUILD, "src", "runhost", "runhost")

SCRIPT = """
import os, vell
workers = []
for task in os.listdir("/proc/self/task"):
    with open("/proc/self/task/%s/comm" % task) as f:
        if f.read().startswith("VeCallbackMan"):
            workers.append(int(task))
print("workers", len(workers))
print("nice", sorted({os.getpriority(os.PRIO_PROCESS, t) for t in workers}))
vell.os.Terminate(0)
"""


def default_workers():
    n = os.sysconf("SC_NPROCESSORS_ONLN")
    return min(max(8 * n - 8, 4), 24)


@pytest.mark.parametrize("arguments, workers, logged", [
    (["resManThreadCount=3"], 3, "with 3 threads at priority 0"),
    (["resManThreadCount=0"], None, "at priority 0"),
    (["resManThreadCount=abc"], None, "at priority 0"),
    (["resManThreadCount=40"], 32, "with 40 threads at priority 0"),
    (["resManThreadCount=2", "resManThreadPriority=5"], 2, "with 2 threads at priority 5"),
])
def test_arguments_set_the_workers(tmp_path, arguments, workers, logged):
    import subprocess
    (tmp_path / "autoexec.py").write_text(SCRIPT)
    done = subprocess.run([RUNHOST, "lib=%s" % tmp_path, "/logDebugger", *arguments],
                          capture_output=True, text=True, timeout=30)
    assert done.returncode == 0, done.stderr
    expected = default_workers() if workers is None else workers
    assert "workers %d" % expected in done.stdout
    assert "Starting callback manager " in done.stderr and logged in done.stderr
    # Priority 5 is applied as 2, five nice steps each (where the right to raise it is held).
    nice = max(os.getpriority(os.PRIO_PROCESS, 0) - (10 if "Priority=5" in arguments[-1] else 0),
               -20)
    if os.geteuid() == 0:
        assert "nice [%d]" % nice in done.stdout
    if "40" in arguments[0]:
        assert "Maximum thread count is 32" in done.stderr


def test_the_host_exits_cleanly_with_a_hundred_reads_in_flight(tmp_path):
    import subprocess
    data = tmp_path / "data"
    data.mkdir()
    for i in range(100):
        (data / ("f%d" % i)).write_bytes(os.urandom(1 << 16))
    (tmp_path / "autoexec.py").write_text(
        "import os, sys, stackless, vell\n"
        "folder = %r\n"
        "for name in os.listdir(folder):\n"
        "    stackless.tasklet(vell.paths.GetFileContentsWithYield)(os.path.join(folder, name))\n"
        "stackless.schedule()\n"
        "vell.os.Pump()\n"
        "sys.exit(0)\n" % str(data))
    done = subprocess.run([RUNHOST, "lib=%s" % tmp_path], capture_output=True, text=True,
                          timeout=10)
    assert done.returncode == 0, done.stderr
