// The OS object's frame pieces on an injected clock: SuperTime, the tick count, the frame's
// time values, the sleep budget, I/O wake-up batching, the slug delay and the frame rate.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <vector>

#include "os/VellClock.h"
#include "os/VellOS.h"

namespace {

// The clock every source reads: true time in microseconds; the counter may run off its rate.
struct FakeClock {
  // Read by the OS object's wake-up thread too.
  static inline std::atomic<int64_t> trueMicroseconds = 0;
  static inline double counterSpeed = 1.0;  // counter ticks per stated tick
  static inline int64_t systemTime = 133'000'000'000'000'000;

  static uint64_t Counter() {
    return static_cast<uint64_t>(static_cast<double>(trueMicroseconds) * counterSpeed);
  }
  static uint64_t Frequency() { return 1'000'000; }
  static uint32_t Tick() { return static_cast<uint32_t>(trueMicroseconds / 1000); }
  static int64_t System() { return systemTime += 1; }  // changes on every read
  static void Advance(int64_t microseconds) { trueMicroseconds += microseconds; }
};

// The OS object is built on the fake clock, before anything else asks for it.
class FakeClockEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    FakeClock::trueMicroseconds = 1'000'000;
    VellClockSourcesInUse() = {&FakeClock::Counter, &FakeClock::Frequency, &FakeClock::Tick,
                               &FakeClock::System};
    VellOSInstance();
  }
};
const auto* const s_environment = ::testing::AddGlobalTestEnvironment(new FakeClockEnvironment);

void Drain(const PlatformEvent& event) {
  uint64_t value;
  [[maybe_unused]] ssize_t got = read(event.Handle(), &value, sizeof value);
}

bool Signalled(const PlatformEvent& event) {
  pollfd fd = {event.Handle(), POLLIN, 0};
  return poll(&fd, 1, 0) == 1;
}

TEST(SuperTime, ACounterOnePercentFastIsPulledToTheTickRateAndNeverGoesBack) {
  FakeClock::counterSpeed = 1.01;
  SuperTime clock;
  int64_t last = clock.Now();
  for (int ms = 0; ms < 100'000; ++ms) {
    FakeClock::Advance(1000);
    const int64_t now = clock.Now();
    ASSERT_GE(now, last) << "at " << ms << " ms";
    last = now;
  }
  FakeClock::counterSpeed = 1.0;
  const int64_t tickTime = VellExtendedTickCount() * 10'000;
  EXPECT_LT(std::llabs(last - tickTime), 100'000) << "more than 10 ms off the tick clock";
  EXPECT_NEAR(clock.Scale(), 10.0 / 1.01, 10.0 / 1.01 * 0.002);
}

// SuperTime's readings over a table of steps of the fake clock, under the sources given.
std::vector<int64_t> SuperTimeReadings(const VellClockSources& sources) {
  static const int64_t stepsUs[] = {1, 999, 1, 250, 16'667, 400'000, 1'000'000, 3, 1'500'000};
  const VellClockSources saved = VellClockSourcesInUse();
  VellClockSourcesInUse() = sources;
  VellResetExtendedTickCount();
  FakeClock::trueMicroseconds = 5'000'000'123;
  std::vector<int64_t> readings;
  {
    SuperTime clock;
    for (int round = 0; round < 3; ++round) {
      for (int64_t step : stepsUs) {
        FakeClock::Advance(step);
        readings.push_back(clock.Now());
      }
    }
  }
  VellClockSourcesInUse() = saved;
  VellResetExtendedTickCount();
  return readings;
}

TEST(SuperTime, OneReadingForCounterAndTickCountGivesWhatTwoReadingsGive) {
  const int64_t saved = FakeClock::trueMicroseconds;
  VellClockSources apart = {&FakeClock::Counter, &FakeClock::Frequency, &FakeClock::Tick,
                            &FakeClock::System};
  VellClockSources shared = apart;
  shared.tickCountAt = [](uint64_t counter) { return static_cast<uint32_t>(counter / 1000); };
  EXPECT_EQ(SuperTimeReadings(shared), SuperTimeReadings(apart));
  FakeClock::trueMicroseconds = saved;
}

TEST(SysTickTime, KeepsIncreasingWhenTheTickCountWraps) {
  VellClockSources saved = VellClockSourcesInUse();
  static uint32_t tick = 0xFFFFFF00u;
  VellClockSourcesInUse().tickCount = [] { return tick; };
  VellResetExtendedTickCount();
  SysTickTime clock;
  const int64_t before = clock.Now();
  tick = 0x10;  // wrapped
  const int64_t after = clock.Now();
  EXPECT_EQ(after - before, (0x100000010ll - 0xFFFFFF00ll) * 10'000);
  VellClockSourcesInUse() = saved;
  VellResetExtendedTickCount();
}

// One frame of fake time, then the frame's time values.
float Frame(int64_t microseconds, int64_t* now = nullptr) {
  FakeClock::Advance(microseconds);
  int64_t frameNow;
  float delta;
  VellOSInstance().ComputeTimeValues(frameNow, delta);
  if (now) *now = frameNow;
  return delta;
}

struct DeltaCase {
  const char* name;
  bool nominal;
  float scaler;
  float expected;  // seconds, for a 20 ms frame
};

TEST(ComputeTimeValues, DeltaFollowsTheSettings) {
  const DeltaCase cases[] = {
      {"measured", false, 1.0f, 0.020f},
      {"nominal whatever the frame", true, 1.0f, 0.033f},
      {"scaled", false, 2.0f, 0.040f},
  };
  VellOS& os = VellOSInstance();
  Frame(20'000);
  for (const DeltaCase& c : cases) {
    os.useNominalDeltaT = c.nominal;
    os.timeScaler = c.scaler;
    EXPECT_NEAR(Frame(20'000), c.expected, 0.0005f) << c.name;
  }
  os.useNominalDeltaT = false;
  os.timeScaler = 1.0f;
}

TEST(ComputeTimeValues, ATimeSyncNudgeIsWorkedOffAFractionOfEachFrame) {
  VellOS& os = VellOSInstance();
  Frame(16'000);
  os.timeSyncAdjust = 5'000'000;  // 0.5 s
  int64_t before = os.timeSyncAdjust;
  for (int frame = 0; frame < 10; ++frame) {
    Frame(16'000);
    // 0.02 of a 16 ms frame: about 0.32 ms.
    EXPECT_NEAR(static_cast<double>(before - os.timeSyncAdjust), 3200.0, 100.0);
    before = os.timeSyncAdjust;
  }
  os.timeSyncAdjust = 5000;  // under 1 ms: left alone
  Frame(16'000);
  EXPECT_EQ(os.timeSyncAdjust, 5000);
  os.timeSyncAdjust = 0;
}

TEST(ComputeTimeValues, WallClockAndSimulationTimeFollowTheFrame) {
  VellOS& os = VellOSInstance();
  Frame(10'000);
  const int64_t wall = os.wallclockTime;
  Frame(30'000);
  EXPECT_NEAR(static_cast<double>(os.wallclockTime - wall), 300'000.0, 100.0);
  EXPECT_EQ(os.simTime, os.wallclockTime);
}

struct WakeupCase {
  const char* name;
  std::vector<int32_t> requests;
  int32_t budget;
  bool wakeNow;
};

TEST(ScheduleWakeup, LowersTheBudgetAndZeroSkipsTheSleep) {
  const WakeupCase cases[] = {
      {"5 then 20", {5, 20}, 5, false},
      {"20 then 5", {20, 5}, 5, false},
      {"0 wins whatever follows", {0, 30, 2}, -1, true},
      {"negative", {-3}, -1, true},
      {"above the budget", {20000}, 10000, false},
  };
  VellOS& os = VellOSInstance();
  for (const WakeupCase& c : cases) {
    os.sleeptime = 10000;
    os.ResetSleepBudget();
    Drain(os.SleepWake().WakeNowEvent());
    for (int32_t ms : c.requests) os.ScheduleWakeup(ms);
    EXPECT_EQ(os.SleepWake().Budget(), c.budget) << c.name;
    EXPECT_EQ(Signalled(os.SleepWake().WakeNowEvent()), c.wakeNow) << c.name;
  }
  Drain(os.SleepWake().WakeNowEvent());
}

TEST(IoWakeup, AnnouncementsWithinTheIntervalAreHeldBackUntilTheDeadline) {
  VellSleepWake& wake = VellOSInstance().SleepWake();
  Drain(wake.WakeNowEvent());
  wake.SetIoDeadline(FakeClock::Tick() + 15);
  FakeClock::Advance(5'000);
  wake.OnIoScheduled(false);
  EXPECT_FALSE(Signalled(wake.WakeNowEvent())) << "held back inside the first 15 ms";
  EXPECT_TRUE(wake.IoPending());
  FakeClock::Advance(11'000);
  wake.WakeHeldBackIo();  // what the wake-up thread does
  EXPECT_TRUE(Signalled(wake.WakeNowEvent()));
  EXPECT_FALSE(wake.IoPending());
  Drain(wake.WakeNowEvent());

  wake.OnIoScheduled(true);  // forced: at once, and the next interval starts
  EXPECT_TRUE(Signalled(wake.WakeNowEvent()));
  Drain(wake.WakeNowEvent());
  wake.OnIoScheduled(false);
  EXPECT_FALSE(Signalled(wake.WakeNowEvent()));
  wake.OnIoScheduled(true);  // delivers the held-back one
  Drain(wake.WakeNowEvent());

  wake.SwapFastWakeup(true);  // fast: event B every time
  Drain(wake.FastWakeupEvent());
  wake.OnIoScheduled(false);
  EXPECT_TRUE(Signalled(wake.FastWakeupEvent()));
  wake.SwapFastWakeup(false);
  Drain(wake.FastWakeupEvent());
}

TEST(SlugDelay, RampsBetweenMinimumAndMaximumInStepsOfTheFrame) {
  VellOS& os = VellOSInstance();
  os.slugTimeMinMs = 10.0f;
  os.slugTimeMaxMs = 30.0f;
  const float expected[] = {10, 20, 30, 30, 20, 10, 10, 20};
  for (float ms : expected) {
    os.SlugDelay(0.01f);  // 100 frames per second
    EXPECT_FLOAT_EQ(os.Slug().Current(), ms);
  }
  os.slugTimeMinMs = os.slugTimeMaxMs = 0.0f;
  os.Slug() = VellSlugDelay();
}

TEST(FrameRate, TheFirstFramesMeasureFromTheLastFrameAlone) {
  VellOS& os = VellOSInstance();
  os.fps = 0.0;
  const int32_t frames = os.framesTotal;
  os.UpdateFrameRate(1'000'000'000);
  os.UpdateFrameRate(1'001'000'000);  // 0.1 s later
  EXPECT_DOUBLE_EQ(os.fps, 10.0);
  EXPECT_EQ(os.framesTotal, frames + 2);
  os.fpsRefreshRate = 100'000'000'000;  // a window past the ring: 149 frames
  for (int i = 2; i < 200; ++i) os.UpdateFrameRate(1'000'000'000 + i * 1'000'000);
  EXPECT_NEAR(os.fps, 10.0, 1e-9);
  os.fpsRefreshRate = 10'000'000;

  // From start-up on, frames 1..N up to past a full ring: the first has no span to measure,
  // and no later one reaches back past the frames recorded, whatever the window.
  for (int64_t refreshRate : {int64_t{10'000'000}, int64_t{100'000'000'000}}) {
    os.ResetFrameRate();
    os.fpsRefreshRate = refreshRate;
    for (int frame = 1; frame <= kVellFpsRingSize + 10; ++frame) {
      os.UpdateFrameRate(5'000'000'000 + frame * 1'000'000);  // 0.1 s apart
      if (frame == 1)
        EXPECT_EQ(os.fps, 0.0) << "window " << refreshRate;
      else
        EXPECT_NEAR(os.fps, 10.0, 1e-6) << "frame " << frame << ", window " << refreshRate;
    }
  }
  os.fpsRefreshRate = 10'000'000;
}

}  // namespace
