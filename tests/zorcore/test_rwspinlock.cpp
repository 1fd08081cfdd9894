// The reader/writer spin lock: states, guards, and writer preference under threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "ZorRWSpinlock.h"

namespace {

using namespace std::chrono_literals;

// Waits (without a timing assertion) until the condition holds; false after 10 s.
template <typename Condition>
bool Eventually(Condition condition) {
  // The steady clock is not moved by changes to the system time, so the limit holds.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(RWSpinlock, StatesReturnToFree) {
  Zor::RWSpinlock lock;
  // The return value counts the yields spent waiting; 0 means the lock was had at once.
  EXPECT_EQ(lock.readLock(), 0);
  EXPECT_EQ(lock.readLock(), 0);
  EXPECT_EQ(lock.readLock(), 0);
  // The state is the number of readers inside, 0 when free and -1 while a writer holds the lock.
  EXPECT_EQ(lock.state(), 3);
  lock.unlock();
  lock.unlock();
  lock.unlock();
  EXPECT_EQ(lock.state(), 0);

  EXPECT_EQ(lock.writeLock(), 0);
  EXPECT_EQ(lock.state(), -1);
  // A writer that has got in no longer counts as waiting.
  EXPECT_EQ(lock.writersWaiting(), 0);
  lock.unlock();
  EXPECT_EQ(lock.state(), 0);

  lock.unlock();  // unlocking a free lock leaves it free
  EXPECT_EQ(lock.state(), 0);
}

TEST(RWSpinlock, GuardReleaseUnlocksOnce) {
  Zor::RWSpinlock lock;
  {
    Zor::RWSpinlockReadScoped first(lock);
    Zor::RWSpinlockReadScoped second(lock);
    first.release();
    first.release();
    // The one hold left belongs to the second guard. A second unlock by the first guard would have
    // taken it and left 0.
    EXPECT_EQ(lock.state(), 1);
  }
  EXPECT_EQ(lock.state(), 0);
  {
    Zor::RWSpinlockWriteScoped writer(lock);
    EXPECT_EQ(lock.state(), -1);
    writer.release();
    EXPECT_EQ(lock.state(), 0);
    Zor::RWSpinlockReadScoped reader(
        lock);  // the released writer's destructor must not touch this hold
  }
  EXPECT_EQ(lock.state(), 0);
}

TEST(RWSpinlock, WaitingWriterShutsOutNewReaders) {
  Zor::RWSpinlock lock;
  lock.readLock();
  lock.readLock();

  std::atomic<int> order{0};
  std::atomic<int> writerTurn{0};
  std::atomic<int> readerTurn{0};
  // Starts at -1 so that a result never stored cannot pass for a wait of zero yields.
  std::atomic<int> writerYields{-1};
  std::thread writer([&] {
    writerYields = lock.writeLock();
    // Numbered while the lock is held, so the turns follow the order in which the lock was
    // granted.
    writerTurn = ++order;
    lock.unlock();
  });
  // The reader may start only once the writer is queued; earlier it could simply join the two
  // readers inside.
  ASSERT_TRUE(Eventually([&] { return lock.writersWaiting() == 1; }));

  std::atomic<bool> readerStarted{false};
  std::thread reader([&] {
    readerStarted = true;
    lock.readLock();
    readerTurn = ++order;
    lock.unlock();
  });
  ASSERT_TRUE(Eventually([&] { return readerStarted.load(); }));
  // readerStarted only shows that the thread is about to call readLock, so this gives it time to
  // try. A sleep that is too short cannot make the test fail wrongly.
  std::this_thread::sleep_for(50ms);
  // Two readers still hold the lock, yet the third must wait behind the writer.
  EXPECT_EQ(readerTurn, 0);
  EXPECT_EQ(writerTurn, 0);
  EXPECT_EQ(lock.state(), 2);

  // Gives back the two holds taken at the top; the writer can enter only after the second.
  lock.unlock();
  lock.unlock();
  writer.join();
  reader.join();
  EXPECT_EQ(writerTurn, 1);
  EXPECT_EQ(readerTurn, 2);
  EXPECT_GT(writerYields, 0);  // it waited, and counted the wait
  EXPECT_EQ(lock.state(), 0);
  EXPECT_EQ(lock.writersWaiting(), 0);
}

TEST(RWSpinlock, ReadersShareAndWritersExcludeUnderLoad) {
  Zor::RWSpinlock lock;
  std::atomic<int> readersInside{0};
  std::atomic<int> writersInside{0};
  std::atomic<bool> violated{false};
  // Deliberately not atomic: the total is exact only if the lock keeps the writers apart. Threads
  // 0 and 2 write 5000 times each, hence 10000.
  int64_t guarded = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    const bool isWriter = t % 2 == 0;
    threads.emplace_back([&, isWriter] {
      for (int i = 0; i < 5000; ++i) {
        if (isWriter) {
          Zor::RWSpinlockWriteScoped hold(lock);
          if (++writersInside != 1 || readersInside != 0) violated = true;
          ++guarded;
          --writersInside;
        } else {
          Zor::RWSpinlockReadScoped hold(lock);
          ++readersInside;
          // Other readers may be inside at the same time, so only a writer counts as a violation.
          if (writersInside != 0) violated = true;
          --readersInside;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(violated);
  EXPECT_EQ(guarded, 10000);
  EXPECT_EQ(lock.state(), 0);
}

}  // namespace
