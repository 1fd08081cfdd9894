"""Telemetry driven from vell.statistics, on an injected clock, against the recording plug-in."""

import pytest
import vell
import vell_testfixtures as fx

stats = vell.statistics
SECOND = 10_000_000  # the wall clock's units: 100 ns


@pytest.fixture
def clock(fake):
    """Updates at chosen wall-clock times; stops Telemetry afterwards."""
    now = [1000 * SECOND]

    def update(after_seconds=0.0):
        now[0] += int(after_seconds * SECOND)
        fx.StatisticsSetWallClock(now[0])
        fx.StatisticsUpdate()

    fx.ClearLogLines()
    yield update
    stats.StopTelemetry()
    update()
    update()
    fx.StatisticsSetWallClock(None)


def logged(text):
    return [line for line in fx.LogLines() if line.endswith(text)]


def test_first_time_span_id_without_telemetry():
    # Before anything loads Telemetry in this process.
    first = stats.BeginTimeSpan("span")
    assert first == 64424509441
    assert stats.BeginTimeSpan(None) == first + 1
    stats.EndTimeSpan(first, "span")
    with pytest.raises(TypeError, match="string expected"):
        stats.BeginTimeSpan(3)


def test_capture_mask_only_stored_before_load():
    stats.isCppCaptureEnabled = False
    assert stats.isCppCaptureEnabled is False
    stats.isCppCaptureEnabled = True


def test_request_connects_on_the_next_update(clock, fake):
    stats.StartTelemetry("localhost")
    assert stats.isTelemetryConnectionRequested and not stats.isTelemetryConnected
    assert fake.events("open") == []
    clock()
    assert stats.isTelemetryConnected and not stats.isTelemetryConnectionRequested
    assert [e[3] for e in fake.events("open")] == ["localhost"]
    assert fake.events("tick") == []  # the connecting update does not tick
    clock()
    assert len(fake.events("tick")) == 1


def test_second_start_logs_and_changes_nothing(clock, fake):
    stats.StartTimedTelemetry("localhost", 0)
    clock()
    stats.StartTimedTelemetry("elsewhere", 9)
    assert logged("vell/Main: Telemetry is already running!")[0].startswith("3 ")
    assert stats.telemetrySamplingTimeLeft == 0 and not stats.isTelemetryConnectionRequested
    clock(5)
    assert [e[3] for e in fake.events("open")] == ["localhost"]


def test_timed_run_counts_down_then_stops(clock, fake):
    stats.StartTimedTelemetry("localhost", 2.5)
    clock(100)  # connects; the time before it does not count
    assert stats.telemetrySamplingTimeLeft == 2.5
    clock(1)
    assert stats.telemetrySamplingTimeLeft == pytest.approx(1.5)
    clock(1)
    assert stats.telemetrySamplingTimeLeft == pytest.approx(0.5)
    assert not logged("Finalising timed Telemetry run.")
    clock(1)
    assert stats.telemetrySamplingTimeLeft == pytest.approx(-0.5)
    assert logged("vell/Main: Finalising timed Telemetry run.")[0].startswith("0 ")
    assert not stats.isTelemetryConnected and fake.events("close") == []
    clock(1)
    assert len(fake.events("close")) == 1


def test_failed_connect_still_counts_down(clock, fake):
    stats.StartTimedTelemetry("unreachable", 1.0)
    clock()
    assert not stats.isTelemetryConnected
    closes = len(fake.events("close"))
    clock(0.6)
    assert not logged("Finalising timed Telemetry run.")
    clock(0.6)
    assert len(logged("Finalising timed Telemetry run.")) == 1
    clock(1)
    assert len(fake.events("close")) == closes  # its stop request found nothing to stop
    assert stats.telemetrySamplingTimeLeft < 0


def test_stop_while_not_connected_does_nothing(clock, fake):
    stats.StopTelemetry()
    clock()
    assert fake.events("close") == []


def test_dump_writes_the_file_given(clock, fake, tmp_path):
    target = tmp_path / "capture.tm"
    stats.StartTelemetryDump(str(target), 0)
    clock()
    assert [(e[1], e[3]) for e in fake.events("open")] == [(2, str(target))]
    assert target.exists()


def test_capture_mask_sent_once_loaded(clock, fake):
    stats.StartTelemetry("localhost")
    clock()
    stats.isCppCaptureEnabled = False
    stats.isCppCaptureEnabled = True
    assert [e[2] for e in fake.events("setCaptureMask")] == [1, 3]


def test_spans_and_append_reach_telemetry(clock, fake):
    stats.StartTelemetry("localhost")
    clock()
    span = stats.BeginTimeSpan("loading")
    stats.EndTimeSpan(span, "loading")
    stats.AppendToZone("more")
    assert fake.events("beginTimeSpan") == [("beginTimeSpan", 0, span, "loading")]
    assert [e[2] for e in fake.events("endTimeSpan")] == [span]
    assert ("message", 32, 0, "more") in fake.events("message")


def test_pause_resume_and_deprecated_buffer_size(clock):
    stats.PauseTelemetry()
    assert stats.isTelemetryPaused
    stats.ResumeTelemetry()
    assert not stats.isTelemetryPaused
    stats.SetTelemetryBufferSize(1 << 20)
    assert logged("vell/Main: SetTelemetryBufferSize is deprecated")[0].startswith("2 ")
    stats.SetTimelineSectionName("section")


@pytest.mark.parametrize("method, arguments", [
    ("StartTelemetry", ()), ("StartTimedTelemetry", ("x",)), ("StartTelemetryDump", (1, 2)),
    ("EnterZone", (1,)), ("EndTimeSpan", ("x", "y")), ("AppendToZone", (b"x",)),
])
def test_argument_errors(method, arguments):
    with pytest.raises(TypeError):
        getattr(stats, method)(*arguments)
    assert not stats.isTelemetryConnectionRequested
