// Zones on many threads at once, against the recording Telemetry plug-in: every thread keeps
// its own stacks, and nothing is shared between them (ThreadSanitizer-clean).
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <string>
#include <thread>
#include <vector>

#include "FakeTelemetry.h"
#include "ZorTelemetry.h"
#include "diagnostics/TaskletZones.h"

namespace {

// Eight threads open and close zones at once, each checking that tasklet 0's stack, as it sees it,
// holds only its own zones. A failed check goes into the thread's own slot of a vector that keeps
// its size, so the threads share no string and need no lock. The main thread reads the slots after
// the joins, then compares the calls the plug-in recorded with the expected totals.
constexpr int kThreads = 8;
constexpr int kRounds = 2000;
const char* const kNames[] = {"outer", "middle", "inner"};

uint32_t CountOf(FakeTelemetryCall call) {
  // Opening a path that is already loaded yields the same library instance, so these are the
  // counters the zones' calls filled.
  void* handle = dlopen(VELL_FAKE_TELEMETRY_PATH, RTLD_NOW | RTLD_LOCAL);
  auto count = reinterpret_cast<FakeTelemetryCountFunc>(dlsym(handle, "FakeTelemetryCount"));
  auto at = reinterpret_cast<FakeTelemetryEventAtFunc>(dlsym(handle, "FakeTelemetryEventAt"));
  uint32_t n = 0;
  for (uint32_t i = 0; i < count(); ++i) n += at(i)->call == call;
  return n;
}

TEST(TaskletZonesThreads, EightThreadsKeepTheirOwnStacks) {
  ZorSetTelemetryLibraryPath(VELL_FAKE_TELEMETRY_PATH);
  ASSERT_TRUE(ZorPrimeTelemetry());
  std::vector<std::thread> threads;
  std::vector<std::string> failures(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      for (int round = 0; round < kRounds / 100; ++round) {
        for (const char* name : kNames) {
          tmTaskletZone zone(2, name);
          if (VellTaskletZoneDepth(0) != 1) failures[t] = "depth after one enter";
        }
        {
          tmTaskletZone outer(2, kNames[0]);
          tmTaskletZone inner(2, kNames[2]);
          if (VellTaskletZoneDepth(0) != 2 || VellTaskletZoneAt(0, 1) != kNames[2])
            failures[t] = "nesting";
        }
        TaskletZoneLeave(2);  // on an empty stack
      }
      if (VellTaskletZoneDepth(0) != 0) failures[t] = "left open";
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& failure : failures) EXPECT_EQ(failure, "");
  // A round opens 3 single zones and 2 nested ones, so 20 rounds make 100 enters a thread, 800 in
  // all. Leaves come to 120 a thread, 960 in all, because the one on an empty stack is recorded
  // too.
  const uint32_t perThread = (kRounds / 100) * 5;
  EXPECT_EQ(CountOf(FakeTelemetryCall::enterZone), kThreads * (kRounds / 100) * 5u);
  EXPECT_EQ(CountOf(FakeTelemetryCall::leaveZone), kThreads * (perThread + kRounds / 100));
}

}  // namespace
