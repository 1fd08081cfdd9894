// Threads: exit codes, join time-outs, ids and the start gate, cooperative stop, names,
// the handle map, and the ZorThread object.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <set>
#include <string>

#include "PlatformThread.h"
#include "ZorSemaphore.h"
#include "ZorThread.h"

namespace {

// Reads the name the kernel holds for one task of this process; getline drops the trailing
// newline. The task's entry vanishes with the thread, and a failed open gives an empty string, so
// call this only while the thread is alive.
std::string KernelThreadName(uint32_t id) {
  std::ifstream comm("/proc/self/task/" + std::to_string(id) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

// Shared by a test and its thread by raw pointer. It lives on the test's stack, so the test must
// join the thread before returning.
struct Gate {
  ZorSemaphore go;
  std::atomic<uint32_t> seenId{0};
  std::atomic<int> seenNice{0};
};

// Stores its id before blocking, so seenId is valid once the thread has been joined. It cannot end
// until go is released, which lets a test count on it still running.
uint32_t WaitForGo(void* raw) {
  auto* gate = static_cast<Gate*>(raw);
  gate->seenId = ZorGetCurrentThreadId();
  gate->go.Wait();
  return 7;
}

// The pointer itself carries the number and is never dereferenced.
uint32_t ReturnArgument(void* raw) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(raw));
}

TEST(ZorThread, JoinTimesOutWith258ThenReturnsTheExitCode) {
  Gate gate;
  ZorThreadHandle thread = ZorCreateThread(&WaitForGo, &gate, ZorThreadPriorityNormal);
  ASSERT_NE(thread, nullptr);

  uint32_t exitCode = 99;
  // A zero time-out only polls. The gate is still closed, so neither this join nor the 20 ms one
  // can find the thread ended, however it is scheduled.
  EXPECT_EQ(ZorJoinThreadWithTimeout(thread, 0, &exitCode), kZorWaitTimeout);
  EXPECT_EQ(ZorJoinThreadWithTimeout(thread, 20, &exitCode), kZorWaitTimeout);
  EXPECT_EQ(exitCode, 99u);  // untouched while the thread runs

  gate.go.Release();
  EXPECT_EQ(ZorJoinThread(thread, &exitCode), 0);
  EXPECT_EQ(exitCode, 7u);
  // The handle is closed now; ids stay readable.
  EXPECT_EQ(ZorJoinThread(thread, &exitCode), kZorWaitFailed);
  EXPECT_EQ(ZorGetThreadId(thread), gate.seenId.load());
}

TEST(ZorThread, JoinWithTimeoutCollectsAnEndedThread) {
  ZorThreadHandle thread = ZorCreateThread(
      &ReturnArgument, reinterpret_cast<void*>(uintptr_t{12345}), ZorThreadPriorityNormal);
  ASSERT_NE(thread, nullptr);
  uint32_t exitCode = 0;
  EXPECT_EQ(ZorJoinThreadWithTimeout(thread, 10000, &exitCode), 0);
  EXPECT_EQ(exitCode, 12345u);
}

uint32_t RecordIdAndNice(void* raw) {
  auto* gate = static_cast<Gate*>(raw);
  // On Linux the nice value belongs to each thread, and a who of 0 means the calling one, so this
  // must run inside the new thread.
  gate->seenNice = getpriority(PRIO_PROCESS, 0);
  gate->seenId = ZorGetCurrentThreadId();
  return 0;
}

TEST(ZorThread, IdAndPriorityAreInPlaceBeforeTheThreadRuns) {
  Gate gate;
  // Lowering a priority is always allowed, so this works without privileges.
  ZorThreadHandle thread = ZorCreateThread(&RecordIdAndNice, &gate, ZorThreadPriorityBelowNormal);
  ASSERT_NE(thread, nullptr);
  const uint32_t recorded = ZorGetThreadId(thread);
  ASSERT_EQ(ZorJoinThread(thread, nullptr), 0);
  EXPECT_EQ(recorded, gate.seenId.load());
  EXPECT_NE(recorded, ZorGetCurrentThreadId());
  // Below normal adds 5 to the process's base nice value, capped at 19: a base of 0 gives 5, and a
  // base of 16 gives 19 rather than 21.
  EXPECT_EQ(gate.seenNice.load(), std::min(PlatformProcessBaseNice() + 5, 19));
}

TEST(ZorThread, UnknownHandlesAreRefused) {
  // This value never came from ZorCreateThread, so the calls have to refuse it without reading
  // through it.
  auto* bogus = reinterpret_cast<ZorThreadHandle>(uintptr_t{0x1234});
  uint32_t exitCode = 5;
  EXPECT_EQ(ZorGetThreadId(nullptr), 0u);
  EXPECT_EQ(ZorGetThreadId(bogus), 0u);
  EXPECT_EQ(ZorJoinThread(nullptr, &exitCode), kZorWaitFailed);
  EXPECT_EQ(ZorJoinThreadWithTimeout(bogus, 0, &exitCode), kZorWaitFailed);
  ZorKillThread(bogus);
  EXPECT_EQ(exitCode, 5u);
}

// The handle starts null because the thread may run before ZorCreateThread has returned it to the
// test. The result starts at 0, the success value, so the expected failure must really have been
// written.
struct SelfJoin {
  std::atomic<ZorThreadHandle> handle{nullptr};
  std::atomic<int32_t> result{0};
};

uint32_t JoinSelf(void* raw) {
  auto* record = static_cast<SelfJoin*>(raw);
  while (record->handle.load() == nullptr) ZorThreadSleep(1);
  record->result = ZorJoinThread(record->handle.load(), nullptr);
  return 0;
}

TEST(ZorThread, AThreadJoiningItselfFailsInsteadOfHanging) {
  SelfJoin record;
  ZorThreadHandle thread = ZorCreateThread(&JoinSelf, &record, ZorThreadPriorityNormal);
  ASSERT_NE(thread, nullptr);
  // Ends the polling in JoinSelf. It must come before the join below, or both threads would wait
  // forever.
  record.handle = thread;
  ASSERT_EQ(ZorJoinThread(thread, nullptr), 0);
  EXPECT_EQ(record.result.load(), kZorWaitFailed);
}

// The waits a thread can be parked in when it is asked to stop. Each answers whether it
// reported the stop (a sleep has no result: the thread asks ZorThreadStopRequested).
constexpr uint32_t kHour =
    3'600'000;  // only a stop request ends such a wait within the test's time
struct StoppableWait {
  const char* name;
  bool (*waitReportsStop)(ZorSemaphore& idle);
};
// An entry without captures converts to a plain function pointer. For WaitFor a false result alone
// is not taken as a stop, so that entry also asks ZorThreadStopRequested.
const StoppableWait kStoppableWaits[] = {
    {"ZorThreadSleep",
     [](ZorSemaphore&) {
       ZorThreadSleep(kHour);
       return ZorThreadStopRequested();
     }},
    {"ZorSemaphore::Wait", [](ZorSemaphore& idle) { return !idle.Wait(); }},
    {"ZorSemaphore::WaitFor",
     [](ZorSemaphore& idle) { return !idle.WaitFor(kHour) && ZorThreadStopRequested(); }},
};

struct ParkedThread {
  const StoppableWait* wait;
  ZorSemaphore idle;  // never released: the thread parks on it
  std::atomic<int> loops{0};
  std::atomic<bool> reportedStop{false};
};

uint32_t ParkUntilStopped(void* raw) {
  auto* record = static_cast<ParkedThread*>(raw);
  while (!ZorThreadStopRequested()) {
    // Counted before the wait begins, so a kill may arrive just before the thread parks; the wait
    // has to end in that case too.
    ++record->loops;
    record->reportedStop = record->wait->waitReportsStop(record->idle);
  }
  return 55;
}

TEST(ZorThread, KillWakesEveryWaitWithExitCodeZeroAndKeepsTheHandle) {
  for (const StoppableWait& wait : kStoppableWaits) {
    SCOPED_TRACE(wait.name);
    ParkedThread record;
    // Set before the thread is created, since the thread reads it without any further signal.
    record.wait = &wait;
    ZorThreadHandle thread = ZorCreateThread(&ParkUntilStopped, &record, ZorThreadPriorityNormal);
    ASSERT_NE(thread, nullptr);
    while (record.loops.load() == 0) ZorThreadSleep(1);

    ZorKillThread(thread);  // returns once the thread has ended, long before its wait would
    // A second pass would mean that a wait ended without the stop request being visible to the
    // loop condition.
    EXPECT_EQ(record.loops.load(), 1);
    EXPECT_TRUE(record.reportedStop.load());
    uint32_t exitCode = 1;
    EXPECT_EQ(ZorJoinThreadWithTimeout(thread, 0, &exitCode),
              0);             // ended, and the handle was still open
    EXPECT_EQ(exitCode, 0u);  // not the 55 the function returned
  }
}

struct NameCase {
  const char* name;
  const char* kernelName;  // what the kernel keeps: 15 bytes, whole UTF-8 characters
};

TEST(ZorThread, NamesAreCutTo15BytesOnCharacterBoundaries) {
  // In the accented case "Thread" takes 6 bytes and each é takes 2. Four of them reach 14 bytes; a
  // fifth would need 16, so the name ends at 14 instead of using half a character.
  const NameCase cases[] = {
      {"Watchdog", "Watchdog"},
      {"VellCallbackMan", "VellCallbackMan"},          // exactly 15
      {"VellCallbackManThread_1", "VellCallbackMan"},  // cut
      {"Thread\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9",
       "Thread\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"},  // é at byte 14-15 dropped whole
      {"", ""},
  };
  // The closed gate keeps the thread alive while its name is set and read back from outside.
  Gate gate;
  ZorThreadHandle thread = ZorCreateThread(&WaitForGo, &gate, ZorThreadPriorityNormal);
  ASSERT_NE(thread, nullptr);
  for (const auto& c : cases) {
    ZorSetThreadName(thread, c.name);
    EXPECT_EQ(KernelThreadName(ZorGetThreadId(thread)), c.kernelName) << c.name;
  }
  gate.go.Release();
  ASSERT_EQ(ZorJoinThread(thread, nullptr), 0);

  // A null handle names the calling thread, even one that ZorCreateThread did not start.
  std::thread foreign([] {
    ZorSetThreadName(nullptr, "ForeignWorker");
    EXPECT_EQ(KernelThreadName(ZorGetCurrentThreadId()), "ForeignWorker");
  });
  foreign.join();
}

uint32_t ReportId(void* raw) {
  static_cast<std::atomic<uint32_t>*>(raw)->store(ZorGetCurrentThreadId());
  return 0;
}

TEST(ZorThread, AReusedHandleValueMapsToTheNewThread) {
  std::set<ZorThreadHandle> seen;
  // Joining closes the handle, so a later thread may get the same value. The lookup must then give
  // the new thread's id, not the one remembered for the old thread.
  for (int attempt = 0; attempt < 200; ++attempt) {
    std::atomic<uint32_t> id{0};
    ZorThreadHandle thread = ZorCreateThread(&ReportId, &id, ZorThreadPriorityNormal);
    ASSERT_NE(thread, nullptr);
    ASSERT_EQ(ZorJoinThread(thread, nullptr), 0);
    EXPECT_EQ(ZorGetThreadId(thread), id.load());
    if (!seen.insert(thread).second) {
      return;  // the allocator handed the same value out again, and the map followed
    }
  }
  // Reuse is up to the allocator, so 200 distinct values prove nothing either way and the test is
  // skipped, not failed.
  GTEST_SKIP() << "no handle value came back (allocator quarantine?)";
}

TEST(ZorThread, TimesAreReadable) {
  int64_t kernel = -1, user = -1;
  ASSERT_TRUE(ZorGetProcessTimes(kernel, user));
  EXPECT_GE(kernel, 0);
  EXPECT_GE(user, 0);
  // Volatile keeps the compiler from removing the busy loop, which exists only to use processor
  // time.
  volatile uint64_t spin = 0;
  int64_t threadKernel = -1, threadUser = -1;
  // Thread times may advance in coarse steps, so the work repeats until some user time shows.
  do {
    for (int i = 0; i < 1'000'000; ++i) spin = spin + i;
    ASSERT_TRUE(ZorGetThreadTimes(threadKernel, threadUser));
  } while (threadUser == 0);
  EXPECT_GT(threadUser, 0);
  EXPECT_GE(threadKernel, 0);
}

TEST(ZorThreadObject, RunsTheCallableWithItsOwnCopiesOfTheArguments) {
  std::atomic<int> result{0};
  std::atomic<uint32_t> id{0};
  // A unique_ptr cannot be copied, so this argument also shows that move-only values reach the
  // callable.
  auto owned = std::make_unique<int>(40);
  std::string text = "two";
  ZorThread thread(
      [&](std::unique_ptr<int> value, std::string copy) {
        id = ZorGetCurrentThreadId();
        // 40 + 3 - 1 = 42, where 3 is the length of "two". Had the thread seen the later text, the
        // length and the sum would differ.
        result = *value + static_cast<int>(copy.size()) - 1;
      },
      std::move(owned), text);
  text = "changed before the thread may have read it";
  ASSERT_TRUE(thread.HasThread());
  // Taken before Wait, after which the object no longer holds a thread.
  const uint32_t threadId = thread.Id();
  thread.Wait();
  EXPECT_FALSE(thread.HasThread());
  EXPECT_EQ(result, 42);
  EXPECT_EQ(id.load(), threadId);
}

TEST(ZorThreadObject, MovesSwapsAndDetaches) {
  ZorSemaphore go;
  ZorSemaphore done;
  // Blocked on go, the thread stays alive through all the moves below, so its id can be compared
  // at each step.
  ZorThread first([&] {
    go.Wait();
    done.Release();
  });
  const uint32_t id = first.Id();
  ZorThread second(std::move(first));
  EXPECT_FALSE(first.HasThread());
  EXPECT_EQ(second.Id(), id);
  ZorThread third;
  third = std::move(second);
  ZorThread fourth;
  // Swapping with an empty object hands the thread to fourth and leaves third empty, which the
  // priority call on third relies on.
  fourth.Swap(third);
  EXPECT_EQ(fourth.Id(), id);
  ZorSetThreadPriority(fourth, ZorThreadPriorityBelowNormal);
  ZorSetThreadPriority(third, ZorThreadPriorityBelowNormal);  // empty: nothing happens
  fourth.Detach();
  EXPECT_FALSE(fourth.HasThread());
  go.Release();
  // A detached thread cannot be joined, so done is the only sign that it got past go. Waiting here
  // also keeps both semaphores in scope until then, as the lambda holds them by reference.
  EXPECT_TRUE(done.Wait());  // the detached thread ran on
}

TEST(ZorThreadObjectDeathTest, DestroyingARunningThreadTerminates) {
  // The threadsafe style runs the test binary afresh for the death test instead of continuing from
  // a bare fork, which matters in a process that starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The thread is parked for up to 60 seconds, so it is still running when the block ends and its
  // object is destroyed without Wait or Detach.
  EXPECT_DEATH(
      {
        ZorSemaphore never;
        ZorThread thread([&] { never.WaitFor(60'000); });
      },
      "");
}

}  // namespace
