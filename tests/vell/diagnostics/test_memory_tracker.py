"""vell.memoryTracker on injected figures: statistics, the notice line, reports and heaps."""

import os

import pytest
import vell
import vell_testfixtures as fx

tracker = vell.memoryTracker
MB = 1 << 20
LINE = "1 vell/Memory: Python memory: %dK, Vell memory: %dK, Working set size: %dK, Page file usage: %dK"


@pytest.fixture
def figures():
    """Sets the four figures, runs the frame step and answers the notice lines it logged."""
    tracker.loggingThreshold = 50 * MB

    def frame(malloc, working, page, python):
        fx.ClearLogLines()
        fx.MemoryFigures(malloc, working, page, python)
        fx.MemoryTrackerUpdate()
        return [line for line in fx.LogLines() if " vell/Memory: " in line]

    frame(0, 0, 0, 0)
    yield frame
    fx.MemoryFigures(None)
    tracker.loggingThreshold = 50 * MB


def test_threshold_is_strict(figures):
    threshold = tracker.loggingThreshold
    assert figures(threshold, 0, 0, 0) == []
    assert figures(threshold + 1, 2048, 0, 0) == [LINE % (0, (threshold + 1) // 1024, 2, 0)]
    # All four last figures were replaced: a small move of another one stays quiet.
    assert figures(threshold + 1, 2048 + threshold, 0, 0) == []


def test_shrink_logs_and_zero_never(figures):
    assert figures(0, 0, 0, 200 * MB) != []
    assert figures(0, 0, 0, 100 * MB) == [LINE % (100 * 1024, 0, 0, 0)]
    tracker.loggingThreshold = 0
    assert figures(0, 900 * MB, 900 * MB, 0) == []


def test_statistics_every_frame_saturating(figures):
    tracker.loggingThreshold = 0
    figures(7 * MB, 5 << 32, 3, 11)
    fx.StatisticsUpdate()
    values = vell.statistics.GetValues()
    assert values["Vell/Memory/Malloc"][0] == 7 * MB
    assert values["Vell/Memory/WorkingSet"][0] == 2 ** 32 - 1
    assert values["Vell/Memory/PageFileUsage"][0] == 3
    assert values["Vell/Memory/Python"][0] == 11
    names = [n for n in vell.statistics.GetDescriptions() if n.startswith("Vell/Memory/")]
    assert len(names) == 18


def test_summary_with_tracking_off_and_on(tmp_path, figures):
    figures(12345, 4096, 8192, 0)
    path = str(tmp_path / "summary.txt")
    tracker.SummaryReport(path)
    text = open(path).read()
    assert text.startswith("Memory allocations by name\n" + "-" * 77 + "\n\n\nMemory statistics\n")
    assert "%50s %12d\n" % ("ZOR Malloc usage", 12345) in text
    assert "%50s %12d\n" % ("Page file usage", 8192) in text
    assert "All heaps" not in text
    fx.MemoryTracking(True)
    try:
        tracker.SummaryReport(path)
        text = open(path).read()
        for row in ("All heaps", "Process heap", "CRT heap", "CRT heap unaccounted", "D3D heap 1",
                    "D3D heap 2", "Tracking heap"):
            assert "%50s " % row in text
        assert tracker.GetCount() > 0 or tracker.GetSize() >= 0
        # The tracking heap is a heap no known handle names.
        assert len(tracker.GetUnknownHeaps()) >= 1
        assert set(tracker.GetUnknownHeaps()) <= set(tracker.GetAllHeaps())
        fx.MemoryTrackerUpdate()
    finally:
        fx.MemoryTracking(False)
    assert (tracker.GetCount(), tracker.GetSize()) == (0, 0)


def test_module_list_shows_vell(tmp_path):
    path = str(tmp_path / "modules.txt")
    tracker.DumpModulesAsText(path)
    lines = open(path).read().split("\n")
    assert lines[0] == "Module, Size, Full name"
    rows = [line.split(", ") for line in lines[1:] if line.count(", ") == 2]
    vell_rows = [r for r in rows if r[0] == os.path.basename(vell.__file__)]
    assert vell_rows and os.path.realpath(vell_rows[0][2]) == os.path.realpath(vell.__file__)
    count, total = lines[-2], lines[-1]
    assert int(count.split()[0]) >= len(rows)
    assert int(total.split()[0]) == sum(int(r[1]) for r in rows)


def test_heaps():
    heaps = tracker.GetAllHeaps()
    assert tracker.GetMainProcessHeap() == tracker.GetCrtHeap() == vell.MemoryTrackerGetCrtHeap() == 1
    assert tracker.GetHeapCount() == len(heaps)
    # (Under AddressSanitizer the C library's heap reports 0: the sanitizer owns malloc.)
    assert tracker.GetHeapSize(1) >= 0 and tracker.GetHeapSize(123456) == -1
    with pytest.raises(TypeError):
        tracker.GetAllHeaps(1)
    other = vell.MemoryTracker()
    assert (other.loggingThreshold, other.customHeap1, other.d3dHeap2) == (50 * MB, 0, 0)
    other.SetCustomHeapsToLargestHeaps()
    assert other.customHeap1 in heaps and tracker.customHeap1 == 0
    # A custom heap on the process heap's handle is the process heap, known either way.
    tracker.customHeap2 = 1
    assert 1 not in tracker.GetUnknownHeaps()
    tracker.customHeap2 = 0
