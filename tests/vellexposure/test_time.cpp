// Time values: exact integer arithmetic, conversions checked against Python's datetime, the
// monotonic counter and the stopwatch.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "PlatformClock.h"
#include "VellTestCapture.h"
#include "VellTestPython.h"
#include "VellTime.h"

namespace {

// Checks the conversions between 100 ns time units, milliseconds and seconds, first against fixed
// numbers and then against results computed by a Python script. The last two tests replace the
// monotonic clock with ScriptedClock, which hands out the readings queued in g_readings one by
// one. Such a test fills the queue before it installs the source, makes its calls in the order of
// the readings, and puts the previous source back before it ends.
TEST(TimeValues, UtcThreshold) {
  // The threshold itself still counts as a duration: 63,072,000,000,000,000 units are 73,000 days,
  // and only a larger value is taken as an absolute date.
  EXPECT_FALSE(TimeIsUTC(63'072'000'000'000'000));
  EXPECT_TRUE(TimeIsUTC(63'072'000'000'000'001));
  EXPECT_FALSE(TimeIsUTC(-1));
}

TEST(TimeValues, ExactIntegerArithmetic) {
  EXPECT_EQ(TimeFromMS(300'000), 3'000'000'000);
  EXPECT_EQ(TimeFromMS(-5), -50'000);
  EXPECT_EQ(TimeFromMS(INT32_MAX), int64_t{INT32_MAX} * 10'000);
  EXPECT_EQ(TimeInMs(3'000'000'000), 300'000);
  EXPECT_EQ(TimeInMs(-19'999), -1);  // truncating division
  EXPECT_EQ(TimeFromDouble(1.5), 15'000'000);
  EXPECT_EQ(TimeFromDouble(-1.25), -12'500'000);
  EXPECT_DOUBLE_EQ(TimeAsDouble(12'345'678), 1.2345678);
  EXPECT_FLOAT_EQ(TimeAsFloat(12'345'678), 1.2345678f);
}

TEST(TimeValues, MillisecondsOutOfRangeAssertAndWrap) {
  VellTestCapture capture;
  const Ve::Time t = 25'000'000'000'000;  // 2,500,000,000 ms
  // The count does not fit in int32_t, so the low 32 bits remain: 2,500,000,000 - 4,294,967,296 =
  // -1,794,967,296.
  EXPECT_EQ(TimeInMs(t), static_cast<int32_t>(static_cast<uint32_t>(2'500'000'000u)));
  EXPECT_TRUE(capture.AssertedWith("time <= LONG_MAX"));
}

TEST(TimeValues, AbsoluteDatesKeepWholeMilliseconds) {
  const Ve::Time date = 130'000'000'000'000'000 + 1'234 * 10'000 + 5'678;
  EXPECT_DOUBLE_EQ(TimeAsDouble(date), 13'000'000'001.0 + 0.234);  // 5,678 units dropped
}

TEST(TimeValues, ConversionsAgreeWithPythonDatetime) {
  // Absolute dates count 100 ns from 1601-01-01 UTC; durations are plain spans.
  const std::vector<Ve::Time> values = {
      0,
      12'345'678,
      -12'345'678,
      10'000'000 * 86'400LL,
      63'072'000'000'000'001,
      116'444'736'000'000'000,              // 1970-01-01
      116'444'736'000'000'000 + 9'999'999,  // just under a second past it
      133'000'000'123'456'789,
      150'000'000'000'000'000,
  };
  // For a duration the script splits the sign off first, because divmod rounds down: -12,345,678
  // would otherwise give -2 and 7,654,322 rather than 1 and 2,345,678 with a minus in front. A
  // date is cut to whole milliseconds, so 9,999,999 units past 1970 count as 0.999 s.
  const char* script = R"(
import sys
from datetime import datetime, timedelta, timezone
epoch = datetime(1601, 1, 1, tzinfo=timezone.utc)
for text in sys.argv[1:]:
    t = int(text)
    whole, rest = divmod(abs(t), 10**7)
    sign = -1 if t < 0 else 1
    if t > 63072000000000000:
        stamp = epoch + timedelta(microseconds=t // 10)
        span = stamp.replace(microsecond=stamp.microsecond // 1000 * 1000) - epoch
        seconds = span.days * 86400 + span.seconds + (span.microseconds // 1000) / 1000.0
        print(repr(seconds), stamp.isoformat())
    else:
        print(repr(sign * whole + sign * rest / 10.0**7), "duration")
)";
  std::string arguments;
  for (Ve::Time t : values) {
    arguments += std::to_string(t) + " ";
  }
  std::istringstream lines(VellRunPythonScript(script, arguments));
  for (Ve::Time t : values) {
    SCOPED_TRACE(t);
    double expected = 0;
    std::string label;
    // The script prints one line per value in argument order, and neither kind of label contains a
    // space, so two extractions use up exactly one line. Output that ends early stops the test
    // here.
    ASSERT_TRUE(lines >> expected >> label);
    EXPECT_DOUBLE_EQ(TimeAsDouble(t), expected) << label;
  }
  // And the date the Python side named for 1970 is where we put it.
  EXPECT_DOUBLE_EQ(TimeAsDouble(116'444'736'000'000'000), 11'644'473'600.0);
}

// Scripted readings lie ahead of the real clock: stamps never go back behind what was read.
uint64_t AheadOfRealClock() {
  uint64_t now = 0;
  PlatformReadMonotonicClock(now);
  return now + 1'000'000'000'000;
}
std::vector<uint64_t> g_readings;
bool ScriptedClock(uint64_t& nanoseconds) {
  // An exhausted queue is reported as a failed read, so a call the script did not plan for gets no
  // made-up time.
  if (g_readings.empty()) {
    return false;
  }
  nanoseconds = g_readings.front();
  g_readings.erase(g_readings.begin());
  return true;
}

TEST(TimeValues, PerformanceCounterNeverGoesBackwards) {
  const uint64_t base = AheadOfRealClock();
  // The third reading steps back 1,500 ns from the second and must come out as base + 500; the
  // fourth shows the counter moving on again. Four calls empty the queue, which makes the fifth
  // fail.
  g_readings = {base, base + 500, base - 1000, base + 1000};
  PlatformClockSource previous = PlatformSetMonotonicClockSource(&ScriptedClock);
  int64_t readings[4] = {};
  for (int64_t& reading : readings) {
    ASSERT_TRUE(QueryPerformanceCounterZOR(&reading));
  }
  int64_t unused = 0;
  EXPECT_FALSE(QueryPerformanceCounterZOR(&unused));  // the clock cannot be read
  PlatformSetMonotonicClockSource(previous);

  EXPECT_EQ(readings[0], static_cast<int64_t>(base));
  EXPECT_EQ(readings[1], static_cast<int64_t>(base + 500));
  EXPECT_EQ(readings[2], static_cast<int64_t>(base + 500));  // stepped back: the last reading again
  EXPECT_EQ(readings[3], static_cast<int64_t>(base + 1000));
  int64_t frequency = 0;
  EXPECT_TRUE(QueryPerformanceFrequencyZOR(&frequency));
  EXPECT_EQ(frequency, 1'000'000'000);
}

TEST(TimeValues, StopwatchArithmeticAndLog) {
  VellTestCapture capture;
  const uint64_t base = AheadOfRealClock();
  const uint64_t later = base + 2'500'000'000;
  // One reading for each clock access, in order: construction, GetCycles, GetSeconds, GetTime, the
  // first LogTime, Reset and the second LogTime. Adding or reordering a timer call shifts all
  // later results.
  g_readings = {base, later, later, later, later, later + 1'000, later + 1'000 + 1'234'567};
  PlatformClockSource previous = PlatformSetMonotonicClockSource(&ScriptedClock);
  VeTimer timer("load");
  EXPECT_EQ(timer.GetCycles(), 2'500'000'000);
  EXPECT_DOUBLE_EQ(timer.GetSeconds(), 2.5);
  EXPECT_EQ(timer.GetTime(), 25'000'000);
  timer.LogTime("load");
  timer.Reset();
  timer.LogTime(nullptr);
  PlatformSetMonotonicClockSource(previous);

  const auto infos = capture.Logged(ZOR::LOGTYPE_INFO);
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_EQ(infos[0], "load: 2.500 sec.\n");
  // Measured from the Reset: 1,234,567 ns, rounded to 1.235 ms.
  EXPECT_EQ(infos[1], "ticks: 1.235 ms.\n");
  EXPECT_EQ(VeTimer::GetFreq(), 1'000'000'000);
}

}  // namespace
