"""The Python memory figure: counted by the host's allocator hooks (or its block allocator), 0
in a plain interpreter."""
import os
import subprocess
import sys

import pytest
import vell

BUILD = os.environ.get("VELL_BINARY_DIR", os.path.join(os.path.dirname(__file__), "../../../build"))
RUNHOST = os.path.join(BUILD, "src", "runhost", "runhost")
MB = 1 << 20

# Prints the Python figure before, while and after holding 50 MB of Python objects (small ones
# from the arenas, large ones from the raw allocator), the block allocator's figure while they
# are held and the summary report's row.
SCRIPT = """
import sys, vell
def stat(name):
    vell.os.sleeptime = 0
    vell.os.Pump()
    return int(vell.statistics.GetValues()[name][0])
def run():
    before = stat("Vell/Memory/Python")
    held = [bytes(1000) for _ in range(25000)] + [(i, i) for i in range(400000)]
    during = stat("Vell/Memory/Python")
    blocks = stat("Vell/Memory/PythonBlockAlloc")
    vell.memoryTracker.SummaryReport(REPORT)
    del held
    after = stat("Vell/Memory/Python")
    row = [l for l in open(REPORT) if "Python reported memory" in l][0]
    print("figures", before, during, after, blocks, int(row.split()[-1]), flush=True)
    sys.exit()
"""


@pytest.mark.parametrize("arguments, block_allocator", [
    ([], False),
    (["pythonUseVirtualAlloc"], True),
    (["/memoryGuards"], False),
], ids=["hooks", "block allocator", "guards"])
def test_under_the_host_python_objects_move_the_figure(tmp_path, arguments, block_allocator):
    report = str(tmp_path / "summary.txt")
    (tmp_path / "autoexec.py").write_text("REPORT = %r\n" % report + SCRIPT)
    result = subprocess.run([RUNHOST, "lib=%s" % tmp_path, *arguments],
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr[-2000:]
    line = [l for l in result.stdout.splitlines() if l.startswith("figures")][0]
    before, during, after, blocks, row = map(int, line.split()[1:])
    assert during - before >= 45 * MB
    assert after < during - 40 * MB
    assert (blocks > 0) == block_allocator
    assert row > 45 * MB


def test_in_a_plain_interpreter_the_figure_stays_zero(tmp_path):
    held = [bytes(1000) for _ in range(10000)]
    vell.os.sleeptime = 0
    vell.os.Pump()  # the frame updates the memory figures
    assert vell.statistics.GetValues()["Vell/Memory/Python"][0] == 0
    report = tmp_path / "summary.txt"
    vell.memoryTracker.SummaryReport(str(report))
    row = [l for l in report.read_text().splitlines() if "Python reported memory" in l][0]
    assert row.split()[-1] == "0" and held
    assert "in a plain python3 it is 0" in vell.memoryTracker.SummaryReport.__doc__
