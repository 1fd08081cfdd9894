"""The calendar arithmetic of the time helpers against Python's datetime on random times.
Past datetime's year 9999 a time is shifted down by whole 400-year cycles (146,097 days),
which repeat the Gregorian calendar exactly, days of the week included."""
import math
import random
from datetime import datetime, timedelta

import vell_testfixtures as fx

EPOCH = datetime(1601, 1, 1)
UNITS_PER_DAY = 864_000_000_000
CYCLE = 146_097 * UNITS_PER_DAY
END = 9_223_149_888_000_000_000  # 1 January 30828
DATETIME_END = 2_650_467_744_000_000_000  # 1 January 10000
INT64 = (-2**63, 2**63 - 1)


def parts_by_datetime(t):
    cycles = max(0, -(-(t - DATETIME_END + 1) // CYCLE))
    d = EPOCH + timedelta(microseconds=(t - cycles * CYCLE) // 10)
    return [d.year + 400 * cycles, d.month, d.isoweekday() % 7, d.day, d.hour, d.minute,
            d.second, d.microsecond // 1000]


def random_times(seed, count, high=END):
    rng = random.Random(seed)
    return [rng.randrange(0, high) for _ in range(count)]


def truncated(numerator, denominator):
    q = abs(numerator) // denominator
    return q if numerator >= 0 else -q


def test_the_time_zero_is_monday_the_first_of_january_1601():
    assert fx.CalendarTimeParts(0) == [1601, 1, 1, 1, 0, 0, 0, 0]


def test_random_times_have_the_parts_datetime_gives_and_round_trip():
    for t in random_times(1, 20000) + random_times(2, 5000, DATETIME_END):
        parts = fx.CalendarTimeParts(t)
        assert parts == parts_by_datetime(t), t
        del parts[2]
        assert fx.CalendarTimeFromParts(*parts) == t - t % 10_000, t


def test_times_outside_the_calendar_are_refused():
    for t in (-1, -2**63, END, 2**63 - 1):
        assert fx.CalendarTimeParts(t) is None, t


def test_random_parts_are_refused_exactly_where_datetime_refuses_them():
    rng = random.Random(3)
    for _ in range(20000):
        year = rng.choice([rng.randrange(1590, 1610), rng.randrange(1601, 10000)])
        parts = [year, rng.randrange(-1, 14), rng.randrange(-1, 33), rng.randrange(-1, 25),
                 rng.randrange(-1, 61), rng.randrange(-1, 61), rng.randrange(-1, 1001)]
        try:
            d = datetime(*parts[:6], parts[6] * 1000) if year >= 1601 and 0 <= parts[6] < 1000 else None
        except ValueError:
            d = None
        expected = None if d is None else (d - EPOCH) // timedelta(microseconds=1) * 10
        assert fx.CalendarTimeFromParts(*parts) == expected, parts


def test_differences_as_parts_are_the_parts_past_the_time_zero():
    assert fx.CalendarTimeDiffAsParts(7, 7 + 26 * 36_000_000_000) == [0, 0, 1, 2, 0, 0, 0]
    rng = random.Random(4)
    for _ in range(5000):
        t1 = rng.randrange(-2**62, 2**62)
        t2 = t1 + rng.randrange(0, DATETIME_END)
        p = parts_by_datetime(t2 - t1)
        expected = [p[0] - 1601, p[1] - 1, p[3] - 1, p[4], p[5], p[6], p[7]]
        assert fx.CalendarTimeDiffAsParts(t1, t2) == expected, (t1, t2)
        if t2 != t1:
            assert fx.CalendarTimeDiffAsParts(t2, t1) is None, "t2 before t1"


def test_differences_in_ms_and_us_truncate_toward_zero():
    rng = random.Random(5)
    for _ in range(20000):
        t1, t2 = rng.randrange(*INT64), rng.randrange(*INT64)
        assert fx.CalendarTimeDiffInMs(t1, t2) == truncated(t2 - t1, 10_000), (t1, t2)
        assert fx.CalendarTimeDiffInUs(t1, t2) == truncated(t2 - t1, 10), (t1, t2)


def time_from_double(seconds):
    if not math.isfinite(seconds):
        return None
    fraction, whole = math.modf(seconds)
    t = int(whole) * 10_000_000 + int(fraction * 1e7)
    return t if INT64[0] <= t <= INT64[1] else None


def test_seconds_become_times_and_are_added_within_64_bits():
    rng = random.Random(6)
    doubles = [math.nan, math.inf, -math.inf, 922337203685.4775, 922337203685.48, -1e300]
    doubles += [rng.choice([1, -1]) * rng.random() * 10 ** rng.randrange(-8, 14) for _ in range(20000)]
    for seconds in doubles:
        expected = time_from_double(seconds)
        assert fx.CalendarTimeFromDouble(seconds) == expected, seconds
        t = rng.randrange(*INT64)
        total = None if expected is None else t + expected
        if total is not None and not INT64[0] <= total <= INT64[1]:
            total = None
        assert fx.CalendarTimeAddSec(t, seconds) == total, (t, seconds)
