// The counting semaphore with a real maximum.
#include <gtest/gtest.h>

#include <thread>

#include "ZorSemaphore.h"

namespace {

// A default semaphore starts at 0 with a maximum of 1. The first Release raises it to 1 and the
// next two are refused, so a single WaitFor(0) succeeds.
TEST(ZorSemaphore, DefaultIsBinaryAndExtraReleasesAreLost) {
  ZorSemaphore semaphore;
  EXPECT_TRUE(semaphore.Release());
  EXPECT_FALSE(semaphore.Release());
  EXPECT_FALSE(semaphore.Release());
  EXPECT_TRUE(semaphore.WaitFor(0));
  EXPECT_FALSE(semaphore.WaitFor(0));
}

TEST(ZorSemaphore, ReleaseBeyondTheMaximumFailsAndLeavesTheCount) {
  ZorSemaphore semaphore(1, 3);
  EXPECT_TRUE(semaphore.Release());
  EXPECT_TRUE(semaphore.Release());
  EXPECT_FALSE(semaphore.Release());
  // Count 1 plus two accepted releases gives 3; the refused one must not show up as a fourth wait.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(semaphore.WaitFor(0)) << i;
  EXPECT_FALSE(semaphore.WaitFor(10));
}

TEST(ZorSemaphore, InvalidCountsMakeEveryOperationFail) {
  // Initial count above the maximum, a negative initial count, and a maximum of zero.
  const int32_t counts[][2] = {{2, 1}, {-1, 1}, {0, 0}};
  for (const auto& c : counts) {
    ZorSemaphore semaphore(c[0], c[1]);
    EXPECT_FALSE(semaphore.Release()) << c[0] << "/" << c[1];
    EXPECT_FALSE(semaphore.WaitFor(0)) << c[0] << "/" << c[1];
    // Wait has to return false here; blocking would hang the test.
    EXPECT_FALSE(semaphore.Wait()) << c[0] << "/" << c[1];
  }
}

TEST(ZorSemaphore, WaitWakesOnAReleaseFromAnotherThread) {
  ZorSemaphore work;
  ZorSemaphore done;
  int item = 0;
  std::thread consumer([&] {
    ASSERT_TRUE(work.Wait());
    item *= 2;
    done.Release();
  });
  item = 21;
  EXPECT_TRUE(work.Release());
  EXPECT_TRUE(done.Wait());
  consumer.join();
  EXPECT_EQ(item, 42);
}

}  // namespace
