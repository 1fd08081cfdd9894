// The resource-loading start-up: worker counts, argument reading, the published singletons.
#include <gtest/gtest.h>

#include <climits>
#include <thread>

#include "IVellResMan.h"
#include "resource_test_support.h"
#include "resources/VellResourceLoading.h"
#include "streams/RemoteFileCache.h"

namespace {

// Checks the start-up's helpers on tables and then runs the real start-up with a fixed processor
// count. That count sets the number of workers, and a queued call shows that they run.
TEST(ResourceLoading, WorkerCountsByProcessorCount) {
  // Only 1, 2 and 3 processors have counts of their own; everything else here, including 0, gives
  // 24.
  const std::pair<uint32_t, uint32_t> rows[] = {{1, 4}, {2, 8}, {3, 16}, {4, 24}, {8, 24}, {0, 24}};
  for (const auto& [processors, threads] : rows)
    EXPECT_EQ(VellResManDefaultThreadCount(processors), threads) << processors;
}

TEST(ResourceLoading, ArgumentsReadTheirLeadingInteger) {
  // Leading space and a sign are accepted, and reading stops at the first non-digit, so " -7x"
  // gives -7. Text without digits gives 0, and values out of range stop at the 32-bit limits.
  const std::pair<const wchar_t*, int32_t> rows[] = {{L"3", 3},     {L"0", 0},
                                                     {L"abc", 0},   {L"40", 40},
                                                     {L"", 0},      {L" -7x", -7},
                                                     {L"+5", 5},    {L"99999999999", INT32_MAX},
                                                     {L"12ab", 12}, {L"-99999999999", INT32_MIN}};
  for (const auto& [text, value] : rows) EXPECT_EQ(VellWideToInt(text), value);
}

uint32_t TwoProcessors() {
  return 2;
}

TEST(ResourceLoading, StartUpPublishesTheSingletonsWithTheComputedWorkers) {
  RegisterModuleClassesOnce();
  // Must be set before start-up, which computes the worker count from it: 2 processors give the 8
  // threads in the log.
  VellSetProcessorCountSource(&TwoProcessors);
  LogCapture log;
  ASSERT_TRUE(VellInitializeResourceLoading());
  VellSetProcessorCountSource(nullptr);
  EXPECT_TRUE(log.Contains("Starting callback manager with 8 threads at priority 0"));
  ASSERT_NE(VeThreadMonitor, nullptr);
  ASSERT_NE(VeCallbackMan, nullptr);
  ASSERT_NE(VeResMan, nullptr);
  EXPECT_EQ(VeRemoteFileCache, &VellRemoteFileCacheSingleton());  // the last step
  EXPECT_TRUE(VeResMan->IsMainThread());
  // Starts as true, so a false result proves that the other thread wrote it.
  bool other = true;
  std::thread([&] { other = VeResMan->IsMainThread(); }).join();
  EXPECT_FALSE(other);
  // The workers run queue 1's calls.
  std::atomic<bool> ran{false};
  VeResMan->AddToQueue(
      VELL_QUEUE_BACKGROUND, [](void* flag) { static_cast<std::atomic<bool>*>(flag)->store(true); },
      &ran, 0, nullptr);
  // No Update is called here, so only a worker can have run the call; the wait also keeps the flag
  // alive until then.
  EXPECT_TRUE(Eventually([&] { return ran.load(); }));
}

}  // namespace
