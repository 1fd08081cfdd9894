// The resource manager's core: the per-frame drain of queue 0 within its slice and backlog
// limit, the background-load budget, queues that do not exist.
#include <gtest/gtest.h>

#include <chrono>

#include "resource_test_support.h"
#include "resources/VellResMan.h"

namespace {

// Drives a resource manager by hand, one Update per frame, and compares its public figures with
// worked values. The fixture registers the module's classes and then calls Initialize, without
// which the manager has no queues and refuses calls. Tables of cases build a fresh fixture for
// each row, so totals and reservations start from zero.
struct ResManFixture {
  Held<VellResMan> resMan{VellNew<RootRefLockWR<VellResMan>>()};
  ResManFixture() {
    RegisterModuleClassesOnce();
    resMan->Initialize();
  }
};

// Longer than any slice the tests set.
void Slow(void*) {
  // At 1.5 ms, one call alone uses up the 0.001 second slice, so the number of calls run does not
  // depend on the machine's speed.
  const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(1500);
  while (std::chrono::steady_clock::now() < until) {
  }
}

void Nothing(void*) {}

TEST(ResMan, UpdateRunsCallsWhileTheBacklogExceedsTheLimitThenStopsAtTheSlice) {
  struct Row {
    int queued;
    float slice;
    VellCallbackFunction call;
    int ranFirstFrame;
  };
  // The slice ends a frame only once 256 or fewer calls remain. From 300, 44 calls run and leave
  // 256; from 257, one does. With a short backlog one call still runs, even with a slice of 0.
  for (const Row& row : {Row{300, 0.001f, &Slow, 44}, Row{10, 0.001f, &Slow, 1},
                         Row{257, 0.0f, &Nothing, 1}, Row{3, 0.0f, &Nothing, 1}}) {
    ResManFixture f;
    f.resMan->mainThreadTimeSlice = row.slice;
    for (int i = 0; i < row.queued; ++i)
      ASSERT_TRUE(f.resMan->AddToQueue(VELL_QUEUE_MAIN_THREAD, row.call, nullptr, 0, nullptr));
    f.resMan->Update();
    EXPECT_EQ(f.resMan->preparesHandledLastTick, row.ranFirstFrame) << row.queued;
    EXPECT_EQ(f.resMan->pendingPrepares, row.queued - row.ranFirstFrame) << row.queued;
    EXPECT_EQ(f.resMan->preparesHandledTotal, row.ranFirstFrame);
  }
}

TEST(ResMan, UpdateWithNothingQueuedStillRefreshesTheFigures) {
  ResManFixture f;
  // Stale values: the pending count must be read again from the empty queue, while the maximum of
  // 5 stands because 0 does not exceed it.
  f.resMan->pendingPrepares = 99;
  f.resMan->preparesHandledPerTickMax = 5;
  f.resMan->Update();
  EXPECT_EQ(f.resMan->preparesHandledLastTick, 0);
  EXPECT_EQ(f.resMan->pendingPrepares, 0);
  EXPECT_EQ(f.resMan->preparesHandledPerTickMax, 5);
}

// Idle frames keep the published wait figures; a reset shows at the next frame even though
// nothing ran.
TEST(ResMan, QueueWaitFiguresFollowCallsAndResetsAcrossIdleFrames) {
  ResManFixture f;
  ASSERT_TRUE(f.resMan->AddToQueue(VELL_QUEUE_MAIN_THREAD, &Nothing, nullptr, 0, nullptr));
  // Keeps the queued call waiting at least 1.5 ms, so its wait cannot round to zero.
  Slow(nullptr);
  f.resMan->Update();
  const float waited = f.resMan->prepareQueueTimeMax;
  EXPECT_GT(waited, 0.0f);
  EXPECT_GT(f.resMan->prepareQueueTimeAverage, 0.0f);
  for (int frame = 0; frame < 3; ++frame) {
    f.resMan->Update();
    EXPECT_EQ(f.resMan->prepareQueueTimeMax, waited);
  }
  // The reset alone is not enough to check: the published fields are refreshed by the next Update.
  f.resMan->ResetQueueStats();
  f.resMan->Update();
  EXPECT_EQ(f.resMan->prepareQueueTimeMax, 0.0f);
  EXPECT_EQ(f.resMan->prepareQueueTimeAverage, 0.0f);
  EXPECT_EQ(f.resMan->loadQueueTimeMax, 0.0f);
}

TEST(ResMan, AReservationThatWouldReachTheBudgetExactlyIsRefusedAndTimesOutUncounted) {
  struct Row {
    int32_t budget;
    uint32_t held;
    uint32_t asked;
    uint32_t after;
  };
  // 60 + 30 = 90 is below 100 and is counted. 60 + 40 = 100 is not below it, so the call waits,
  // warns and returns with 60 still in use. A budget of 0 refuses even 1.
  for (const Row& row : {Row{100, 60, 30, 90}, Row{100, 60, 40, 60}, Row{0, 0, 1, 0}}) {
    ResManFixture f;
    f.resMan->backgroundLoadMemoryBudget = row.budget;
    if (row.held) f.resMan->ReserveBackgroundLoadMemory(row.held);
    // Opened after the first reservation, so only the one under test can supply the warning.
    LogCapture log(ZOR::LOGTYPE_WARN);
    f.resMan->ReserveBackgroundLoadMemory(row.asked);
    EXPECT_EQ(f.resMan->GetBackgroundLoadMemoryInUse(), row.after);
    EXPECT_EQ(log.Contains("VellResMan::ReserveBackgroundLoadMemory timed out - allowing budget "
                           "overrun to prevent potential deadlock"),
              row.after != row.held + row.asked);
  }
}

TEST(ResMan, ReleaseClampsAtZero) {
  ResManFixture f;
  f.resMan->ReserveBackgroundLoadMemory(60);
  // Without the clamp, 60 - 100 would wrap in unsigned arithmetic to 4294967256 and block later
  // reservations.
  f.resMan->ReleaseBackgroundLoadMemory(100);
  EXPECT_EQ(f.resMan->GetBackgroundLoadMemoryInUse(), 0u);
}

TEST(ResMan, QueuesThatDoNotExistRefuseAndReportNothing) {
  // Initialize is deliberately left out, so neither queue exists and each call below must simply
  // return.
  Held<VellResMan> fresh(VellNew<RootRefLockWR<VellResMan>>());
  bool ran = false;
  auto mark = [](void* flag) { *static_cast<bool*>(flag) = true; };
  EXPECT_FALSE(fresh->AddToQueue(VELL_QUEUE_MAIN_THREAD, mark, &ran, 0, nullptr));
  EXPECT_FALSE(fresh->AddToQueue(VELL_QUEUE_BACKGROUND, mark, &ran, 0, nullptr));
  fresh->CancelFromQueue(VELL_QUEUE_BACKGROUND, 1);
  fresh->SuspendQueue(VELL_QUEUE_MAIN_THREAD);
  fresh->ResumeQueue(VELL_QUEUE_MAIN_THREAD);
  fresh->ResetQueueStats();
  fresh->SetLoadingThreadCount(3);
  fresh->Update();
  EXPECT_FALSE(fresh->RunMainThreadQueue());
  EXPECT_EQ(fresh->GetPendingLoads(), 0u);
  EXPECT_EQ(fresh->GetPendingPrepares(), 0u);
  // A refused call is not run on the spot instead; the caller has to act on the false result.
  EXPECT_FALSE(ran);
  EXPECT_FALSE(fresh->IsMainThread());
}

TEST(ResMan, ResetQueueStatsLeavesTheManagersOwnFigures) {
  ResManFixture f;
  f.resMan->AddToQueue(VELL_QUEUE_MAIN_THREAD, &Nothing, nullptr, 0, nullptr);
  f.resMan->Update();
  // Set by hand to a value a float holds exactly, so the equality check below is sound.
  f.resMan->mainThreadMaxTime = 1.5f;
  f.resMan->ResetQueueStats();
  EXPECT_EQ(f.resMan->preparesHandledTotal, 1);
  EXPECT_EQ(f.resMan->preparesHandledPerTickMax, 1);
  EXPECT_EQ(f.resMan->mainThreadMaxTime, 1.5f);
}

}  // namespace
