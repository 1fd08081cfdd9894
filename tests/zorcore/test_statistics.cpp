/*
 * Checks how statistics entries collect, publish and summarise figures. An entry registers itself
 * when constructed, collects through Inc, Dec, Add and Set, and shows its running figure through
 * GetCurrent. ZorStatistics::Update ends a frame: it captures the figures that GetValue then
 * returns and passes a new sample to the registered mean and deviation entries. The registry is
 * shared by the whole process, so tests compare its size with an earlier reading and not with
 * zero.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "ZorStatistics.h"

namespace {

using Type = ZorStatisticsType_t;

// Entries registered by a test leave the registry when the test ends.
class StatisticsTest : public testing::Test {
 protected:
  // One call stands for one frame; until then GetValue keeps the previous frame's figure.
  void Capture() { ZorStatistics::Update(); }
};

TEST_F(StatisticsTest, TimeEntryStoresMicrosecondsAndReadsSeconds) {
  ZorStaticStatisticsEntry entry("Test/time", false, Type::time, "");
  // Times are held as whole microseconds: 0.0015 s * 1,000,000 = 1500.
  entry.Add(0.0015);
  EXPECT_EQ(entry.GetCurrent(), 1500u);
  EXPECT_EQ(entry.GetValue(), 0.0);  // nothing captured yet
  Capture();
  EXPECT_DOUBLE_EQ(entry.GetValue(), 0.0015);
  EXPECT_DOUBLE_EQ(entry.GetPeak(), 0.0015);
}

TEST_F(StatisticsTest, ResetPerFrameStartsAgainAfterCapture) {
  ZorStaticStatisticsEntry perFrame("Test/perFrame", true, Type::counterLow, "");
  ZorStaticStatisticsEntry running("Test/running", false, Type::counterLow, "");
  for (int i = 0; i < 5; ++i) {
    perFrame.Inc();
    running.Inc();
  }
  // Both entries publish 5, but only the per-frame one goes back to 0. That is why the next single
  // Inc publishes 1 for it.
  Capture();
  EXPECT_EQ(perFrame.GetValue(), 5.0);
  EXPECT_EQ(perFrame.GetCurrent(), 0u);
  EXPECT_EQ(running.GetCurrent(), 5u);
  perFrame.Inc();
  Capture();
  EXPECT_EQ(perFrame.GetValue(), 1.0);
  EXPECT_EQ(perFrame.GetPeak(), 5.0);  // the peak outlives the reset
}

TEST_F(StatisticsTest, DecBelowZeroWrapsAndLeavesThePeak) {
  ZorStaticStatisticsEntry entry("Test/dec", false, Type::counterHigh, "");
  // 0 - 1 wraps to UINT32_MAX. Dec does not raise the peak, so the huge value must not appear
  // there.
  entry.Dec();
  EXPECT_EQ(entry.GetCurrent(), UINT32_MAX);
  EXPECT_EQ(entry.GetPeak(), 0.0);
  entry.Inc();  // wraps back to 0, which is no new peak either
  EXPECT_EQ(entry.GetPeak(), 0.0);
}

TEST_F(StatisticsTest, PeakFollowsIncAddSetUntilReset) {
  ZorStaticStatisticsEntry entry("Test/peak", false, Type::memory, "");
  // The current value runs 10, 6, 3 while the peak stays at 10.
  entry.Add(10);
  entry.Add(-4);
  EXPECT_EQ(entry.GetCurrent(), 6u);
  EXPECT_EQ(entry.GetPeak(), 10.0);
  entry.Set(3u);
  EXPECT_EQ(entry.GetPeak(), 10.0);
  // The peak drops to 0, not to the current 3. The next Inc makes the current value 4, which
  // becomes the new peak.
  entry.ResetPeak();
  EXPECT_EQ(entry.GetPeak(), 0.0);
  entry.Inc();
  EXPECT_EQ(entry.GetPeak(), 4.0);
  entry.Set(2u);
  // Init clears peaks as well, though the entry still holds 2.
  ZorStatistics::Init();
  EXPECT_EQ(entry.GetPeak(), 0.0);
}

// The lazily kept peak against the plain rule (after Inc, Add and Set: peak = current when
// higher; Dec leaves it), over long random runs that cross 0 and 2^32 both ways.
TEST_F(StatisticsTest, PeakMatchesTheReadCompareWriteRule) {
  // A fixed seed makes a failing step come up again on the next run.
  uint64_t seed = 12345;
  auto next = [&seed] {
    // A linear congruential generator modulo 2^64. Its low bits have short periods, so the shift
    // keeps the top 31.
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>(seed >> 33);
  };
  for (bool resetPerFrame : {false, true}) {
    ZorStaticStatisticsEntry entry("Test/model", resetPerFrame, Type::counterLow, "");
    uint32_t current = 0;
    uint32_t peak = 0;
    // The plain rule that the entry is compared with.
    auto raise = [&] { peak = current > peak ? current : peak; };
    for (int step = 0; step < 20000; ++step) {
      uint32_t amount = next() % 5;
      switch (next() % 9) {
        case 0:
        case 1:
          entry.Inc();
          ++current;
          raise();
          break;
        case 2:
          entry.Dec();
          --current;
          break;
        case 3:
          entry.Add(static_cast<int32_t>(amount));
          current += amount;
          raise();
          break;
        case 4:
          // Both sides wrap in the same way: with current at 1, an amount of 3 gives 4294967294,
          // which then counts as a new peak.
          entry.Add(-static_cast<int32_t>(amount));
          current -= amount;
          raise();
          break;
        case 5:
          // One time in four the value lands 1 to 5 below UINT32_MAX, so a few increments cross
          // 2^32; otherwise it is 0 to 4, where decrements cross 0.
          entry.Set(next() % 4 == 0 ? UINT32_MAX - 1 - amount : amount);
          current = entry.GetCurrent();
          raise();
          break;
        case 6:
          entry.ResetPeak();
          peak = 0;
          break;
        case 7:
          entry.Capture();
          // A capture with reset clears the running value and leaves the peak alone.
          if (resetPerFrame) current = 0;
          break;
        case 8:
          // The peak is read only at these random steps, so many operations can pile up between
          // two readings. The current value is compared at every step.
          ASSERT_EQ(entry.GetPeak(), peak) << "step " << step;
          break;
      }
      ASSERT_EQ(entry.GetCurrent(), current) << "step " << step;
    }
    EXPECT_EQ(entry.GetPeak(), peak);
  }
}

// Set(double) truncates toward zero, wraps modulo 2^32, and stores 0 for values with no
// integer meaning: never an undefined conversion.
TEST_F(StatisticsTest, SetDoubleConversionsAreDefined) {
  struct Case {
    Type type;
    double value;
    uint32_t stored;
  };
  // Worked rows: -2.5 truncates to -2 and wraps to 2^32 - 2, which is UINT32_MAX - 1. 4294967301.5
  // truncates to 4294967301 and leaves 5 after 2^32 is taken off. 5000 s is 5,000,000,000
  // microseconds and leaves 705,032,704.
  const Case cases[] = {
      {Type::counterLow, 7.9, 7u},
      {Type::counterLow, -0.9, 0u},
      {Type::counterLow, -1.0, UINT32_MAX},
      {Type::counterLow, -2.5, UINT32_MAX - 1},
      {Type::counterLow, 4294967295.9, UINT32_MAX},
      {Type::counterLow, 4294967296.0, 0u},
      {Type::counterLow, 4294967301.5, 5u},
      {Type::counterLow, 1e300, static_cast<uint32_t>(std::fmod(1e300, 4294967296.0))},
      {Type::counterLow, std::numeric_limits<double>::quiet_NaN(), 0u},
      {Type::counterLow, std::numeric_limits<double>::infinity(), 0u},
      {Type::counterLow, -std::numeric_limits<double>::infinity(), 0u},
      {Type::time, 0.25, 250000u},
      {Type::time, 1.0000009, 1000000u},
      {Type::time, -0.000001, UINT32_MAX},
      {Type::time, 5000.0, static_cast<uint32_t>(5000000000ull % 4294967296ull)},
  };
  for (const Case& c : cases) {
    ZorStaticStatisticsEntry entry("Test/set", false, c.type, "");
    entry.Set(c.value);
    EXPECT_EQ(entry.GetCurrent(), c.stored) << "value " << c.value;
  }
}

TEST_F(StatisticsTest, AddDoubleTruncatesEachAmount) {
  ZorStaticStatisticsEntry counter("Test/addCounter", false, Type::counterLow, "");
  // Each 2.9 is cut to 2 before it is added, giving 4; cutting the sum 5.8 would give 5. Likewise
  // -1.5 takes off 1, and NaN adds nothing.
  counter.Add(2.9);
  counter.Add(2.9);
  EXPECT_EQ(counter.GetCurrent(), 4u);
  counter.Add(-1.5);
  EXPECT_EQ(counter.GetCurrent(), 3u);
  counter.Add(std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(counter.GetCurrent(), 3u);
}

// Increments racing with captures that reset: every increment lands in exactly one frame.
TEST_F(StatisticsTest, CaptureWithResetLosesNoCounts) {
  ZorStaticStatisticsEntry entry("Test/race", true, Type::counterLow, "");
  constexpr int kThreads = 4;
  constexpr int kPerThread = 200000;
  // Holds the workers back until all are created, so that their increments overlap with the
  // captures.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kPerThread; ++i) entry.Inc();
    });
  }
  uint64_t total = 0;
  go = true;
  std::atomic<int> running{kThreads};
  // Joins the workers on a thread of its own, so this thread can go on capturing while they count.
  // The flag falls to 0 only after the last join.
  std::thread joiner([&] {
    for (auto& thread : threads) thread.join();
    running = 0;
  });
  while (running.load() != 0) {
    // Captures happen on this thread alone, so GetValue returns exactly what the capture before it
    // took.
    entry.Capture();
    total += static_cast<uint64_t>(entry.GetValue());
  }
  joiner.join();
  // Picks up increments made after the loop's last capture. The total must be 4 * 200000 = 800000.
  entry.Capture();
  total += static_cast<uint64_t>(entry.GetValue());
  EXPECT_EQ(total, static_cast<uint64_t>(kThreads) * kPerThread);
}

TEST_F(StatisticsTest, UnregisterMovesTheLastEntryIntoThePlace) {
  auto& entries = ZorStatistics::GetEntryArray();
  size_t before = entries.size();
  ZorStaticStatisticsEntry a("Test/a", false, Type::counterLow, "");
  ZorStaticStatisticsEntry b("Test/b", false, Type::counterLow, "");
  // On the heap, so that it can be destroyed before a and b.
  auto* c = new ZorStaticStatisticsEntry("Test/c", false, Type::counterLow, "");
  ASSERT_EQ(entries.size(), before + 3);
  // The order a, b, c becomes c, b: the last entry fills the gap and nothing else moves. Positions
  // in the array are therefore not stable across an Unregister.
  ZorStatistics::Unregister(&a);
  ASSERT_EQ(entries.size(), before + 2);
  EXPECT_EQ(entries[before], c);
  EXPECT_EQ(entries[before + 1], &b);
  ZorStatistics::Unregister(&a);  // absent: nothing
  EXPECT_EQ(entries.size(), before + 2);
  // Deleting the entry unregisters it too, and b moves into its place.
  delete c;
  EXPECT_EQ(entries.size(), before + 1);
  EXPECT_EQ(entries[before], &b);
}

TEST_F(StatisticsTest, DerivedEntryTakesTheSourceType) {
  ZorStaticStatisticsEntry source("Test/source", false, Type::time, "");
  ZorMeanStatisticsEntry mean;
  EXPECT_EQ(mean.GetType(), Type::counterLow);
  EXPECT_TRUE(mean.GetName().empty());
  mean.SetSource(&source);
  EXPECT_EQ(mean.GetType(), Type::time);
  EXPECT_EQ(mean.GetSource(), &source);
  // Clearing the source keeps the type taken from it; there is no return to counterLow.
  mean.SetSource(nullptr);
  EXPECT_EQ(mean.GetType(), Type::time);
}

// Feeds one sample a frame through a source entry into a mean and a deviation entry.
struct DerivedFixture {
  explicit DerivedFixture(Type type) : source("Test/sample", false, type, "") {
    mean.SetSource(&source);
    stdDev.SetSource(&source);
    // The registry holds the addresses of these members, so the fixture must not be copied or
    // moved.
    ZorStatistics::RegisterDerived(&mean);
    ZorStatistics::RegisterDerived(&stdDev);
  }
  void Feed(double sample) {
    // Set replaces the last sample, so the Update that follows sees this value alone.
    source.Set(sample);
    ZorStatistics::Update();
  }

  // Declared first and so destroyed last: the derived entries point to it and must go before it.
  ZorStaticStatisticsEntry source;
  ZorMeanStatisticsEntry mean;
  ZorStdDevStatisticsEntry stdDev;
};

TEST_F(StatisticsTest, MeanAndStdDevOfTwoFourSix) {
  DerivedFixture f(Type::counterLow);
  f.Feed(2);
  EXPECT_EQ(f.mean.GetValue(), 2.0);
  EXPECT_EQ(f.stdDev.GetValue(), 0.0);  // one sample has no deviation
  f.Feed(4);
  f.Feed(6);
  EXPECT_EQ(f.mean.GetValue(), 4.0);
  // The sample deviation, dividing by n - 1: the squares 4 + 0 + 4 make 8, 8 / 2 = 4, and the root
  // is 2.
  EXPECT_EQ(f.stdDev.GetValue(), 2.0);
  // Reset forgets all earlier samples, so the 10 counts as a first one.
  f.mean.Reset();
  f.stdDev.Reset();
  f.Feed(10);
  EXPECT_EQ(f.mean.GetValue(), 10.0);
  EXPECT_EQ(f.stdDev.GetValue(), 0.0);
}

TEST_F(StatisticsTest, DestroyedDerivedEntryLeavesBothLists) {
  size_t derivedBefore = ZorStatistics::GetDerivedEntryArray().size();
  size_t entriesBefore = ZorStatistics::GetEntryArray().size();
  {
    DerivedFixture f(Type::counterLow);
    EXPECT_EQ(ZorStatistics::GetDerivedEntryArray().size(), derivedBefore + 2);
  }
  EXPECT_EQ(ZorStatistics::GetDerivedEntryArray().size(), derivedBefore);
  EXPECT_EQ(ZorStatistics::GetEntryArray().size(), entriesBefore);
  ZorStatistics::Update();  // no dangling entry is touched
}

// Returns the mean and the sample deviation from Python's statistics module, or fewer than two
// figures if the command fails. repr prints enough digits to read the same double back.
std::vector<double> PythonFigures(const std::vector<double>& samples) {
  std::string list;
  for (double s : samples) list += std::to_string(s) + ",";
  std::string command = std::string(VELL_PYTHON_EXE) + " -c \"import statistics as s; d=[" + list +
                        "]; print(repr(s.mean(d))); print(repr(s.stdev(d)))\"";
  FILE* pipe = popen(command.c_str(), "r");
  std::vector<double> figures;
  if (pipe == nullptr) return figures;
  double value = 0;
  while (std::fscanf(pipe, "%lf", &value) == 1) figures.push_back(value);
  pclose(pipe);
  return figures;
}

// Time samples keep microseconds, so the running figures can be held to Python's.
TEST_F(StatisticsTest, DerivedFiguresAgreeWithPythonStatistics) {
  // No sample has more than six decimals, which is what std::to_string writes, so Python gets the
  // same figures.
  const std::vector<double> samples = {0.016667, 0.0171,   0.015002, 0.033333, 0.016,    0.0165,
                                       0.05,     0.000125, 0.0169,   0.017777, 0.016001, 0.02};
  DerivedFixture f(Type::time);
  for (double sample : samples) f.Feed(sample);
  std::vector<double> python = PythonFigures(samples);
  ASSERT_EQ(python.size(), 2u) << "python3 could not be run";
  // GetMean and GetStdDev give the unrounded figures, hence the much tighter bound than for
  // GetValue below.
  EXPECT_NEAR(f.mean.GetMean(), python[0], 1e-12);
  EXPECT_NEAR(f.stdDev.GetStdDev(), python[1], 1e-12);
  // The published values are the same figures held as whole microseconds.
  EXPECT_NEAR(f.mean.GetValue(), python[0], 1e-6);
  EXPECT_NEAR(f.stdDev.GetValue(), python[1], 1e-6);
}

TEST_F(StatisticsTest, StopwatchAddsElapsedSeconds) {
  ZorStaticStatisticsEntry entry("Test/stopwatch", false, Type::time, "");
  {
    // The time is added when the stopwatch is destroyed, so its block must close before the
    // capture.
    ZorStatisticsStopwatch watch(entry);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  Capture();
  // The bounds are wide: 1 ms below the sleep for rounding, and far above it for a busy machine.
  EXPECT_GE(entry.GetValue(), 0.019);
  EXPECT_LT(entry.GetValue(), 10.0);
}

}  // namespace
