// The thread monitor: previous statuses, nested scopes, threads kept after they end.
#include <gtest/gtest.h>

#include <thread>

#include "IVellThreadMonitor.h"
#include "ZorThread.h"
#include "resource_test_support.h"
#include "resources/VellThreadMonitor.h"

namespace {

// Checks that a status belongs to one thread within one monitor, and that setting it returns the
// one it replaces. Scopes build on this to put the earlier status back when they end.
TEST(ThreadMonitor, TheFirstReportAnswersIdleAndTheNextTheOneBefore) {
  Held<IVellThreadMonitor> monitor(CreateByName<IVellThreadMonitor>("VellThreadMonitor"));
  ASSERT_NE(monitor.p, nullptr);
  EXPECT_EQ(monitor->SetStatus(VELL_THREAD_WORKING), VELL_THREAD_IDLE);
  EXPECT_EQ(monitor->SetStatus(VELL_THREAD_LOADING_FROM_DISK), VELL_THREAD_WORKING);
  uint32_t other = 0;
  std::thread([&] {
    other = ZorGetCurrentThreadId();
    // The new thread starts idle although the first is loading; its own report leaves the first
    // thread's entry alone, as the next call there shows.
    EXPECT_EQ(monitor->SetStatus(VELL_THREAD_DOWNLOADING), VELL_THREAD_IDLE);
  }).join();
  EXPECT_EQ(monitor->SetStatus(VELL_THREAD_IDLE), VELL_THREAD_LOADING_FROM_DISK);
  EXPECT_NE(other, 0u);
}

TEST(ThreadMonitor, NestedScopesRestoreInTurn) {
  EXPECT_EQ(VellGetThreadStatus(), VELL_THREAD_IDLE);
  {
    ThreadStatusScope working(VELL_THREAD_WORKING);
    {
      // Covers the working status until its block ends, then restores that and not idle; the outer
      // scope restores idle.
      ThreadStatusScope loading(VELL_THREAD_LOADING_FROM_DISK);
      EXPECT_EQ(VellGetThreadStatus(), VELL_THREAD_LOADING_FROM_DISK);
    }
    EXPECT_EQ(VellGetThreadStatus(), VELL_THREAD_WORKING);
  }
  EXPECT_EQ(VellGetThreadStatus(), VELL_THREAD_IDLE);
}

TEST(ThreadMonitor, TwoMonitorsKeepTheirOwnEntries) {
  Held<IVellThreadMonitor> first(CreateByName<IVellThreadMonitor>("VellThreadMonitor"));
  Held<IVellThreadMonitor> second(CreateByName<IVellThreadMonitor>("VellThreadMonitor"));
  first->SetStatus(VELL_THREAD_WORKING);
  // Same thread, other monitor: were entries shared, this would answer working instead of idle.
  EXPECT_EQ(second->SetStatus(VELL_THREAD_DOWNLOADING), VELL_THREAD_IDLE);
  EXPECT_EQ(first->SetStatus(VELL_THREAD_IDLE), VELL_THREAD_WORKING);
  EXPECT_EQ(second->SetStatus(VELL_THREAD_IDLE), VELL_THREAD_DOWNLOADING);
}

}  // namespace
