"""vell.statistics as a registry: entries made in Python, search, listings, accumulators."""

import pytest
import vell
import vell_testfixtures as fx

stats = vell.statistics


def make_entry(name, type=1, description="", reset=False, register=True):
    entry = vell.ZorStatisticsEntry()
    entry.name, entry.type, entry.description, entry.resetPerFrame = name, type, description, reset
    if register:
        stats.Register(entry)
    return entry


def names():
    return [name for name, _, _ in stats.GetStats()]


def test_settings_before_registration():
    entry = make_entry("t/unregistered", type=3, description="d", register=False)
    entry.Inc()
    assert (entry.name, entry.type, entry.description, entry.resetPerFrame) == ("t/unregistered", 3, "d", False)
    assert (entry.value, entry.peak) == (0.0, 0.0)
    assert "t/unregistered" not in names()


def test_register_twice_registers_once_and_unregister_removes():
    entry = make_entry("t/twice")
    stats.Register(entry)
    assert names().count("t/twice") == 1
    stats.Unregister(entry)
    assert "t/twice" not in names()
    # Back in once, with its own core entry.
    entry.Inc()
    stats.Register(entry)
    stats.Register(entry)
    assert names().count("t/twice") == 1
    fx.StatisticsUpdate()
    assert stats.GetSingleStat("t/twice") == 1.0


def test_find_shares_one_core_entry():
    make_entry("t/shared")
    first, second = stats.Find("t/shared"), stats.Find("t/shared")
    assert first is not second
    first.name = "t/renamed"
    assert second.name == "t/renamed"
    assert stats.Find("t/shared") is None
    second.Add(4)
    fx.StatisticsUpdate()
    assert (first.value, first.peak) == (4.0, 4.0)


def test_values_descriptions_and_reset_peaks():
    entry = make_entry("t/memory", type=2, description="bytes")
    entry.Set(7)
    fx.StatisticsUpdate()
    assert stats.GetValues()["t/memory"] == (7.0, 7.0)
    assert stats.GetDescriptions()["t/memory"] == ("bytes", "memory")
    entry.Set(1)
    stats.ResetPeaks()
    assert entry.peak == 0.0


@pytest.mark.parametrize("method, argument, text", [
    ("Register", 1, "Register expects a ZorStatisticsEntry"),
    ("Register", vell.PercentileAccumulator(), "Register expects a ZorStatisticsEntry"),
    ("Unregister", None, "Unregister expects a ZorStatisticsEntry"),
    ("RegisterDerived", vell.ZorStatisticsEntry(), "Register expects a ZorDerivedStatisticsEntry"),
    ("UnregisterDerived", "x", "Unregister expects a ZorDerivedStatisticsEntry"),
])
def test_wrong_entries(method, argument, text):
    with pytest.raises(TypeError) as raised:
        getattr(stats, method)(argument)
    assert str(raised.value) == text


@pytest.mark.parametrize("method", ["Find", "GetSingleStat"])
def test_search_needs_text(method):
    with pytest.raises(TypeError):
        getattr(stats, method)(3)
    assert getattr(stats, method)("t/nothing of this name") is None


def test_empty_name_fails_through_the_module_error():
    with pytest.raises(vell.error):
        stats.GetSingleStat("")


@pytest.mark.parametrize("value", [-1, 4, 1 << 20])
def test_type_outside_the_four_is_refused(value):
    entry = make_entry("t/type%d" % value, type=2)
    with pytest.raises(ValueError, match="type must be 0 to 3"):
        entry.type = value
    assert entry.type == 2


def test_set_accumulator_steps():
    make_entry("t/fed", reset=True)
    fed = stats.Find("t/fed")
    accumulator, other = vell.PercentileAccumulator(), vell.PercentileAccumulator()
    # No such statistic: nothing stored, no error.
    stats.SetAccumulator("t/absent", accumulator)
    assert stats.GetAccumulator("t/absent") is None
    stats.SetAccumulator("t/fed", accumulator)
    stats.SetAccumulator("t/absent", other)
    assert stats.GetAccumulator("t/fed") is accumulator or stats.GetAccumulator("t/fed") == accumulator
    for n in (3, 5):
        fed.Add(n)
        fed.Add(n)
        fx.StatisticsUpdate()
    # Reset-per-frame totals reach the accumulator.
    assert accumulator.GetValuesForPercentiles(0, 1) == [10.0, 6.0]
    stats.SetAccumulator("t/fed", other)
    fx.StatisticsUpdate()
    assert other.GetValuesForPercentiles(0, 1) == [0.0, 0.0]  # one sample: both points
    stats.SetAccumulator("t/fed", None)
    assert stats.GetAccumulator("t/fed") is None
    with pytest.raises(TypeError):
        stats.SetAccumulator("t/fed", vell.ZorStatisticsEntry())


def test_destroyed_core_entry_stops_feeding_and_reads_zero():
    handle = fx.StatisticsNewEntry("t/native")
    seen = stats.Find("t/native")
    accumulator = vell.PercentileAccumulator()
    stats.SetAccumulator("t/native", accumulator)
    seen.Inc()
    fx.StatisticsUpdate()
    fx.StatisticsDeleteEntry(handle)
    fx.StatisticsUpdate()
    assert (seen.value, seen.peak) == (0.0, 0.0)
    seen.Inc()
    # The one sample from before: a second one would put 0.0 at the last point.
    assert accumulator.GetValuesForPercentiles(0, 1) == [1.0, 1.0]
    assert stats.GetAccumulator("t/native") is not None


@pytest.mark.parametrize("handle, error", [(False, ValueError), (0, ValueError), ("x", TypeError)])
def test_the_delete_fixture_refuses_a_handle_naming_no_entry(handle, error):
    with pytest.raises(error):
        fx.StatisticsDeleteEntry(handle)


def test_capture_over_updates():
    early = make_entry("t/capture/early", reset=True)
    stats.BeginCapture()
    for n in range(3):
        early.Add(n + 1)
        if n == 1:
            make_entry("t/capture/late").Inc()
        fx.StatisticsUpdate()
    captured = stats.EndCapture()
    assert captured["t/capture/early"] == [1.0, 2.0, 3.0]
    assert captured["t/capture/late"] == [1.0, 1.0]
    assert list(captured) == sorted(captured)
    fx.StatisticsUpdate()
    assert stats.EndCapture() == captured
    stats.BeginCapture()
    assert stats.EndCapture() == {}


def test_registry_made_from_python_has_its_own_maps():
    other = vell.VellStatistics()
    make_entry("t/own")
    other.SetAccumulator("t/own", vell.PercentileAccumulator())
    assert stats.GetAccumulator("t/own") is None
    assert other.GetAccumulator("t/own") is not None
