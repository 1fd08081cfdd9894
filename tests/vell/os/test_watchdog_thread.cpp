// The watchdog thread: a time-out for each period without a heartbeat, logged with its name;
// none while beaten; Stop and period 0 end the checks; a restart replaces the thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ZorLog.h"
#include "os/WatchdogThread.h"

namespace {

using namespace std::chrono_literals;

// OnTimeout runs on the watchdog's own thread while the test polls the count, so the count is
// atomic.
struct CountingHandler : WatchdogThread::ITimeoutHandler {
  std::atomic<int> timeouts{0};
  void OnTimeout() override { ++timeouts; }
};

std::mutex s_linesMutex;
std::vector<std::string> s_lines;

// Keeps warnings only, so a line of another type can't become the front entry that the first test
// compares.
void CaptureLine(ZorLogChannel_t&, ZOR::LogType type, uint32_t, const char* text) {
  std::lock_guard lock(s_linesMutex);
  if (type == ZOR::LOGTYPE_WARN) s_lines.emplace_back(text);
}

// Waits (bounded) until the condition holds.
template <class Condition>
bool Eventually(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!condition()) {
    // The condition is tested before the deadline, so one that already holds returns true without
    // a sleep.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(WatchdogThread, TimesOutOnceAPeriodWithoutAHeartbeatAndLogsItsName) {
  ZOR::RegisterLogListener(&CaptureLine, 0, true, 1);
  CountingHandler handler;
  WatchdogThread watchdog("Test");
  EXPECT_FALSE(watchdog.IsArmed());
  watchdog.Heartbeat();  // disarmed: nothing happens
  watchdog.Start(20, &handler);
  EXPECT_TRUE(watchdog.IsArmed());
  ASSERT_TRUE(Eventually([&] { return handler.timeouts >= 3; }));
  watchdog.Stop();
  EXPECT_FALSE(watchdog.IsArmed());
  // Read only after Stop has returned, so a time-out that came just before it is already in the
  // number. The 100 ms that follow span five periods of 20 ms.
  const int seen = handler.timeouts;
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(handler.timeouts, seen) << "no checks after Stop";
  ZOR::UnregisterLogListener(&CaptureLine);
  std::lock_guard lock(s_linesMutex);
  ASSERT_FALSE(s_lines.empty());
  EXPECT_EQ(s_lines.front(), "Watch dog Test timed out");
}

TEST(WatchdogThread, ABeatenWatchdogStaysQuiet) {
  CountingHandler handler;
  WatchdogThread watchdog("Beaten");
  watchdog.Start(200, &handler);
  // 600 ms is three periods of 200 ms, so a watchdog that ignored the beats would time out within
  // the loop. The beats come about every 2 ms, which leaves wide room for a late wake-up.
  const auto end = std::chrono::steady_clock::now() + 600ms;
  while (std::chrono::steady_clock::now() < end) {
    watchdog.Heartbeat();
    std::this_thread::sleep_for(2ms);
  }
  watchdog.Stop();
  EXPECT_EQ(handler.timeouts, 0);
}

TEST(WatchdogThread, PeriodZeroArmsWithoutAThreadAndARestartReplacesTheThread) {
  CountingHandler first, second;
  WatchdogThread watchdog("Restarted");
  watchdog.Start(0, &first);
  EXPECT_TRUE(watchdog.IsArmed());
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(first.timeouts, 0) << "no thread runs with period 0";
  watchdog.Start(10, &first);
  ASSERT_TRUE(Eventually([&] { return first.timeouts >= 1; }));
  watchdog.Start(10, &second);
  // Taken once Start has returned. The wait for two time-outs of the second handler then gives a
  // surviving old thread time to raise the first count.
  const int firstSeen = first.timeouts;
  ASSERT_TRUE(Eventually([&] { return second.timeouts >= 2; }));
  EXPECT_EQ(first.timeouts, firstSeen) << "the old thread ended before the new one started";
  // Period 0 on a running watchdog has to end its thread: the 50 ms below would otherwise bring
  // about five more time-outs.
  watchdog.Start(0, &second);
  const int secondSeen = second.timeouts;
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(second.timeouts, secondSeen);
}  // destroyed armed: ends cleanly

TEST(WatchdogThread, WithoutAHandlerTheTimeOutIsOnlyLogged) {
  WatchdogThread watchdog("Unhandled");
  // 30 ms covers several periods of 5 ms, so the time-out path is taken with a null handler. There
  // is no expectation; the test passes by getting through it.
  watchdog.Start(5, nullptr);
  std::this_thread::sleep_for(30ms);
}  // and the destructor stops the running thread

}  // namespace
