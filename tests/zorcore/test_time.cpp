// Time stamps: non-decreasing whatever the clock source does, frozen when it fails.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "PlatformClock.h"
#include "ZorTime.h"

namespace {

// A scripted clock: each read takes the next value; 0 stands for a failed read.
std::vector<uint64_t> s_script;
std::atomic<size_t> s_next{0};
bool ScriptedClock(uint64_t& nanoseconds) {
  uint64_t value = s_script[s_next.fetch_add(1) % s_script.size()];
  if (value == 0) return false;
  nanoseconds = value;
  return true;
}

class ScriptedClockTest : public ::testing::Test {
 protected:
  void TearDown() override { PlatformSetMonotonicClockSource(nullptr); }
  // Scripts start just above the real clock, so the stored last value is soon overtaken again.
  static uint64_t Now() {
    uint64_t now = 0;
    PlatformReadMonotonicClock(now);
    return now + 1'000;
  }
  void Use(std::vector<uint64_t> script) {
    s_script = std::move(script);
    s_next = 0;
    PlatformSetMonotonicClockSource(ScriptedClock);
  }
};

TEST_F(ScriptedClockTest, AStepBackOrAFailedReadRepeatsTheLastValue) {
  const uint64_t base = Now();
  Use({base + 100, base + 50, 0, base + 200, base + 200, base + 150});
  std::vector<uint64_t> seen;
  for (int i = 0; i < 6; ++i) seen.push_back(ZorGetTimestamp());
  EXPECT_EQ(seen, (std::vector<uint64_t>{base + 100, base + 100, base + 100, base + 200, base + 200,
                                         base + 200}));
}

TEST_F(ScriptedClockTest, EveryThreadSeesNonDecreasingValuesFromAJitteringClock) {
  const uint64_t base = Now();
  std::vector<uint64_t> jitter;
  for (uint64_t i = 0; i < 1000; ++i) jitter.push_back(base + 300 + i * 10 - (i % 7) * 35);
  Use(jitter);
  std::atomic<bool> backwards{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&backwards] {
      uint64_t last = 0;
      for (int i = 0; i < 5000; ++i) {
        uint64_t now = ZorGetTimestamp();
        if (now < last) backwards = true;
        last = now;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(backwards.load());
}

TEST(Time, RealClockAdvancesInNanosecondTicks) {
  EXPECT_EQ(ZorGetTimestampFrequency(), 1'000'000'000u);
  const uint64_t start = ZorGetTimestamp();
  const uint32_t startTicks = ZorGetTickCount();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const uint64_t elapsed = ZorGetTimestamp() - start;
  EXPECT_GE(elapsed, 19'000'000u);  // less the little a scripted clock left the stored value ahead
  EXPECT_GE(static_cast<uint32_t>(ZorGetTickCount() - startTicks), 19u);
  EXPECT_EQ(ZorGetCurrentProcessId(), static_cast<uint32_t>(getpid()));
}

}  // namespace
