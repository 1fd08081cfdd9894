// Recursive named mutexes, the bare critical section, their scope guards and lock events.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ZorMutex.h"
#include "ZorTelemetry.h"

namespace {

TEST(ZorMutex, IsRecursiveAndExcludesOtherThreads) {
  ZorMutex mutex("TestOwner", "m_mutex");
  EXPECT_STREQ(mutex.Owner(), "TestOwner");
  EXPECT_STREQ(mutex.Member(), "m_mutex");

  mutex.Lock();
  mutex.Lock();  // the owner enters again
  mutex.Unlock();
  std::atomic<bool> entered{false};
  std::thread other([&] {
    ZorMutexScoped hold(mutex);
    entered = true;
  });
  // Still held once: the other thread cannot be inside.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(entered);
  mutex.Unlock();
  other.join();
  EXPECT_TRUE(entered);
}

TEST(ZorMutex, CountsStayExactUnderContention) {
  ZorMutex mutex("TestOwner", "m_counter", 64);
  int64_t counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        ZorMutexScoped hold(mutex);
        ++counter;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(counter, 80000);
}

TEST(ScopedGuards, ReleaseUnlocksOnceAndTheDestructorThenDoesNothing) {
  ZorMutex mutex("TestOwner", "m_guarded");
  Zor::CriticalSection section;
  {
    ZorMutexScoped mutexHold(mutex);
    Zor::CriticalLockScoped sectionHold(section);
    mutexHold.Release();
    mutexHold.Release();
    sectionHold.release();
    sectionHold.release();
    // Both are free now: another thread can take them while the guards still exist.
    std::thread other([&] {
      ZorMutexScoped again(mutex);
      Zor::CriticalLockScoped sectionAgain(section);
    });
    other.join();
  }
  // Had a guard unlocked twice, the recursive count would be broken and this would hang or fail.
  std::thread last([&] {
    ZorMutexScoped again(mutex);
    Zor::CriticalLockScoped sectionAgain(section);
  });
  last.join();
}

// A Telemetry table that records lock events, installed only for the test.
struct LockEvent {
  std::string kind;
  const void* lock;
  int32_t line;
};
std::vector<LockEvent> g_events;

void RecordTry(const void* lock, const char*, int32_t line) {
  g_events.push_back({"try", lock, line});
}
void RecordAcquired(const void* lock, const char*, int32_t line) {
  g_events.push_back({"acquired", lock, line});
}
void RecordReleased(const void* lock) {
  g_events.push_back({"released", lock, 0});
}

TEST(ZorMutex, ReportsLockEventsWithTheCallersLineWhenTelemetryIsLoaded) {
  ZorTelemetryApi api{};
  api.lockTry = &RecordTry;
  api.lockAcquired = &RecordAcquired;
  api.lockReleased = &RecordReleased;
  ZorMutex mutex("TestOwner", "m_reported");
  g_events.clear();

  g_zorTelemetryApi.store(&api);
  const int32_t line = __LINE__ + 1;
  mutex.Lock();
  mutex.Unlock();
  { ZorMutexScoped hold(mutex); }
  const int32_t scopedLine = __LINE__ - 1;
  g_zorTelemetryApi.store(nullptr);

  mutex.Lock();  // nothing reported without the library
  mutex.Unlock();

  ASSERT_EQ(g_events.size(), 6u);
  const char* kinds[] = {"try", "acquired", "released", "try", "acquired", "released"};
  for (size_t i = 0; i < g_events.size(); ++i) {
    EXPECT_EQ(g_events[i].kind, kinds[i]);
    EXPECT_EQ(g_events[i].lock, &mutex);
  }
  EXPECT_EQ(g_events[0].line, line);
  EXPECT_EQ(g_events[1].line, line);
  EXPECT_EQ(g_events[3].line, scopedLine);
}

}  // namespace
