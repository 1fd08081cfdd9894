// The callback manager: ids, order, fences, cancelling, limits, thread names and a race of
// producers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <dirent.h>
#include <fstream>
#include <random>
#include <set>
#include <sys/resource.h>

#include "IVellCallbackMan.h"
#include "diagnostics/TaskletZones.h"
#include "resource_test_support.h"

namespace {

using Manager = Held<IVellCallbackMan>;

// A new manager has no running workers before Start, so its calls stay queued until then or until
// the test takes them with RunOne on its own thread.
IVellCallbackMan* NewManager() {
  return CreateByName<IVellCallbackMan>("VellCallbackMan");
}

struct Recorder {
  std::mutex mutex;
  std::vector<int> order;
  void Push(int tag) {
    std::lock_guard lock(mutex);
    order.push_back(tag);
  }
  // Returns a copy made under the lock, so a test can compare the order while workers are still
  // adding to it.
  std::vector<int> Snapshot() {
    std::lock_guard lock(mutex);
    return order;
  }
};

// Add is given a bare pointer to this as its context, so the struct and its recorder have to
// outlive the call.
struct Tagged {
  Recorder* recorder;
  int tag;
  static void Run(void* context) {
    auto* call = static_cast<Tagged*>(context);
    call->recorder->Push(call->tag);
  }
};

// The names the kernel lists for this process's threads.
std::multiset<std::string> ThreadNames() {
  std::multiset<std::string> names;
  // Linux lists one directory per thread here, named by the thread's id, and its comm file holds
  // the thread's name. If the directory can't be opened the result is empty.
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(tasks)) {
      if (entry->d_name[0] == '.') continue;
      std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
      std::string name;
      std::getline(comm, name);
      names.insert(name);
    }
    closedir(tasks);
  }
  return names;
}

// The nice values of the threads with this name.
std::vector<int> NiceOf(const std::string& wanted) {
  // On Linux a nice value belongs to a thread, so getpriority with the thread id from the
  // directory name gives the value of that one worker.
  std::vector<int> values;
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(tasks)) {
      if (entry->d_name[0] == '.') continue;
      std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
      std::string name;
      std::getline(comm, name);
      if (name == wanted)
        values.push_back(getpriority(PRIO_PROCESS, static_cast<id_t>(atoi(entry->d_name))));
    }
    closedir(tasks);
  }
  return values;
}

TEST(CallbackMan, IdsStartAtOneAndRiseByOne) {
  Manager manager(NewManager());
  EXPECT_EQ(manager->GetNextId(), 1);
  int32_t ids[3] = {};
  // No worker is started, so the null functions are never called and all three calls still count
  // as pending at the end.
  for (int32_t& id : ids) EXPECT_TRUE(manager->Add(nullptr, nullptr, 0, &id));
  EXPECT_EQ(ids[0], 1);
  EXPECT_EQ(ids[1], 2);
  EXPECT_EQ(ids[2], 3);
  EXPECT_EQ(manager->GetNextId(), 4);
  EXPECT_EQ(manager->GetPendingCount(), 3);
}

TEST(CallbackMan, UrgentCallsFirstAndInOrderWithinEachUrgency) {
  Manager manager(NewManager());
  Recorder recorder;
  std::vector<Tagged> calls;
  const uint8_t flags[] = {0, VELL_CALLBACK_URGENT, 0, VELL_CALLBACK_URGENT, 0};
  for (int i = 0; i < 5; ++i) calls.push_back({&recorder, i});
  // The vector is complete before the first address is handed out; a later push_back could move
  // the entries the queue points to.
  for (int i = 0; i < 5; ++i) manager->Add(&Tagged::Run, &calls[i], flags[i], nullptr);
  // RunOne runs a call on this thread and returns false once nothing is queued, which ends the
  // loop. The urgent 1 and 3 come out first, then 0, 2 and 4.
  while (manager->RunOne()) {
  }
  EXPECT_EQ(recorder.Snapshot(), (std::vector<int>{1, 3, 0, 2, 4}));
  EXPECT_TRUE(manager->IsEmpty());
  EXPECT_FALSE(manager->RunOne());
}

// Checks, when the fence runs, that every held call had finished.
struct FenceCheck {
  std::vector<Latch>* held;
  std::atomic<bool> ran{false};
  std::atomic<bool> allFinishedFirst{false};
  static void Run(void* context) {
    auto* fence = static_cast<FenceCheck*>(context);
    fence->allFinishedFirst = std::all_of(fence->held->begin(), fence->held->end(),
                                          [](const Latch& l) { return l.finished.load(); });
    // Stored after the result, so a test that has seen ran can rely on allFinishedFirst.
    fence->ran = true;
  }
};

TEST(CallbackMan, AFenceWithFourWorkersRunsAfterEveryHeldCallWhileLaterCallsFlow) {
  Manager manager(NewManager());
  manager->SetThreadCount(4);
  manager->Start();
  std::vector<Latch> held(3);
  // Three of the four workers are held, so exactly one is free: enough to run a later call, but
  // not to let the fence through.
  for (Latch& latch : held) manager->Add(&Latch::Run, &latch, 0, nullptr);
  ASSERT_TRUE(Eventually([&] {
    return std::all_of(held.begin(), held.end(), [](const Latch& l) { return l.started.load(); });
  }));
  FenceCheck fence{&held};
  manager->Add(&FenceCheck::Run, &fence, VELL_CALLBACK_FENCE, nullptr);
  Recorder recorder;
  Tagged behind{&recorder, 7};
  manager->Add(&Tagged::Run, &behind, 0, nullptr);
  // The call behind the fence runs on the free worker while three calls are still held.
  ASSERT_TRUE(Eventually([&] { return recorder.Snapshot().size() == 1; }));
  EXPECT_FALSE(fence.ran);
  for (Latch& latch : held) latch.released = true;
  ASSERT_TRUE(Eventually([&] { return fence.ran.load(); }));
  EXPECT_TRUE(fence.allFinishedFirst);
  manager->Stop();
}

// The worker that took the last queued call must still clear its bit once the call returns:
// the fence came after it took the call, and no other worker looks again.
TEST(CallbackMan, AFenceThatArrivesWhileTheOnlyCallRunsRunsOnceThatCallReturns) {
  // With one call held, one or three workers are idle when the fence arrives.
  for (uint32_t workers : {2u, 4u}) {
    Manager manager(NewManager());
    manager->SetThreadCount(workers);
    manager->Start();
    std::vector<Latch> held(1);
    manager->Add(&Latch::Run, &held[0], 0, nullptr);
    ASSERT_TRUE(Eventually([&] { return held[0].started.load(); }));
    FenceCheck fence{&held};
    manager->Add(&FenceCheck::Run, &fence, VELL_CALLBACK_FENCE, nullptr);
    // Without the pause the idle workers might still be looking at the queue when the call
    // returns, and one of them could run the fence in place of the worker under test.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the idle workers settle
    EXPECT_FALSE(fence.ran) << workers;
    held[0].released = true;
    ASSERT_TRUE(Eventually([&] { return fence.ran.load(); })) << workers;
    EXPECT_TRUE(fence.allFinishedFirst) << workers;
    manager->Stop();
  }
}

TEST(CallbackMan, AFenceWithOneWorkerRunsAfterTheCallBehindIt) {
  Manager manager(NewManager());
  manager->SetThreadCount(1);
  manager->Start();
  Latch first;
  manager->Add(&Latch::Run, &first, 0, nullptr);
  ASSERT_TRUE(Eventually([&] { return first.started.load(); }));
  Recorder recorder;
  Tagged fence{&recorder, 1}, behind{&recorder, 2};
  manager->Add(&Tagged::Run, &fence, VELL_CALLBACK_FENCE, nullptr);
  manager->Add(&Tagged::Run, &behind, 0, nullptr);
  // Fence and follower are both queued before the worker comes free, so it has the choice between
  // them. It must take the call behind the fence first, giving 2 before 1.
  first.released = true;
  ASSERT_TRUE(Eventually([&] { return recorder.Snapshot().size() == 2; }));
  EXPECT_EQ(recorder.Snapshot(), (std::vector<int>{2, 1}));
  manager->Stop();
}

TEST(CallbackMan, AFenceQueuedBeforeAShrinkingRestartStillRuns) {
  Manager manager(NewManager());
  manager->SetThreadCount(4);
  manager->Start();
  std::vector<Latch> held(4);
  for (Latch& latch : held) manager->Add(&Latch::Run, &latch, 0, nullptr);
  ASSERT_TRUE(Eventually([&] {
    return std::all_of(held.begin(), held.end(), [](const Latch& l) { return l.started.load(); });
  }));
  Recorder recorder;
  Tagged fence{&recorder, 1};
  manager->Add(&Tagged::Run, &fence, VELL_CALLBACK_FENCE, nullptr);  // waits for four bits
  manager->Suspend();  // the workers block after their calls, before they meet the fence
  for (Latch& latch : held) latch.released = true;
  // The count includes running calls: it starts at five and reaches 1 when the four held calls
  // have returned and only the fence is left.
  ASSERT_TRUE(Eventually([&] { return manager->GetPendingCount() == 1; }));
  // Stop comes before Resume, so none of the four old workers wakes up and runs the fence. It must
  // still be waiting for four bits when a single worker takes over.
  manager->Stop();
  manager->Resume();
  EXPECT_EQ(manager->GetPendingCount(), 1);  // Stop keeps queued calls
  manager->SetThreadCount(1);
  manager->Start();
  ASSERT_TRUE(Eventually([&] { return recorder.Snapshot().size() == 1; }));
  manager->Stop();
}

// The same after a worker has moved the fence over to the workers' side of the list, behind
// the call it took with it.
TEST(CallbackMan, AFenceMovedToTheWorkersBeforeAShrinkingRestartStillRuns) {
  Manager manager(NewManager());
  manager->SetThreadCount(4);
  manager->Start();
  // One more latch than workers: the first four occupy them all, and the fifth is the call that a
  // worker takes along with the fence.
  std::vector<Latch> held(5);
  for (int i = 0; i < 4; ++i) manager->Add(&Latch::Run, &held[i], 0, nullptr);
  ASSERT_TRUE(Eventually([&] {
    return std::all_of(held.begin(), held.begin() + 4,
                       [](const Latch& l) { return l.started.load(); });
  }));
  Recorder recorder;
  Tagged fence{&recorder, 1}, behind{&recorder, 2};
  manager->Add(&Latch::Run, &held[4], 0, nullptr);
  manager->Add(&Tagged::Run, &fence, VELL_CALLBACK_FENCE, nullptr);  // waits for four bits
  manager->Add(&Tagged::Run, &behind, 0, nullptr);
  held[0].released = true;  // its worker moves the last three over and runs the first
  ASSERT_TRUE(Eventually([&] { return held[4].started.load(); }));
  manager->Suspend();
  // The first latch was released already, and setting it again changes nothing.
  for (Latch& latch : held) latch.released = true;
  // Seven calls were added; when the five latches are done, the fence and the call behind it
  // remain.
  ASSERT_TRUE(Eventually([&] { return manager->GetPendingCount() == 2; }));
  manager->Stop();
  manager->Resume();
  manager->SetThreadCount(1);
  manager->Start();
  ASSERT_TRUE(Eventually([&] { return recorder.Snapshot().size() == 2; }));
  // The single new worker keeps the same rule as one that never restarted: the call behind first,
  // then the fence.
  EXPECT_EQ(recorder.Snapshot(), (std::vector<int>{2, 1}));
  manager->Stop();
}

TEST(CallbackMan, CancelOfAQueuedCallRemovesItAndUnknownIdsOrZeroChangeNothing) {
  Manager manager(NewManager());
  Recorder recorder;
  Tagged calls[] = {{&recorder, 1}, {&recorder, 2}};
  int32_t ids[2];
  for (int i = 0; i < 2; ++i) manager->Add(&Tagged::Run, &calls[i], 0, &ids[i]);
  // Zero is never handed out as an id, and 12345 was not handed out here, so both calls stay
  // pending.
  manager->Cancel(0);
  manager->Cancel(12345);
  EXPECT_EQ(manager->GetPendingCount(), 2);
  manager->Cancel(ids[0]);
  EXPECT_EQ(manager->GetPendingCount(), 1);
  while (manager->RunOne()) {
  }
  EXPECT_EQ(recorder.Snapshot(), (std::vector<int>{2}));
}

// The worker moves the calls queued so far over to its side at once: those, and the calls
// added after the move, are cancelled where they wait, and an urgent call still goes first.
TEST(CallbackMan, CallsMovedToTheWorkerAndCallsAddedSinceCancelAndYieldToAnUrgentCall) {
  Manager manager(NewManager());
  manager->SetThreadCount(1);
  Recorder recorder;
  Latch first;
  Tagged moved[] = {{&recorder, 1}, {&recorder, 2}};
  int32_t movedIds[2];
  // These three are queued before Start, so the worker finds them together and moves them over at
  // once.
  manager->Add(&Latch::Run, &first, 0, nullptr);
  for (int i = 0; i < 2; ++i) manager->Add(&Tagged::Run, &moved[i], 0, &movedIds[i]);
  manager->Start();
  // Once the first call runs, the move has happened, and what is added below lands behind it.
  ASSERT_TRUE(Eventually([&] { return first.started.load(); }));
  struct {
    int tag;
    uint8_t flags;
  } const later[] = {{3, 0}, {4, VELL_CALLBACK_FENCE}, {5, 0}, {6, VELL_CALLBACK_URGENT}};
  std::vector<Tagged> laterCalls;
  for (const auto& call : later) laterCalls.push_back({&recorder, call.tag});
  int32_t laterIds[4];
  for (int i = 0; i < 4; ++i)
    manager->Add(&Tagged::Run, &laterCalls[i], later[i].flags, &laterIds[i]);
  // Takes out tag 2 from the calls already moved and tag 5 from those added since. Of seven calls
  // five are left: the running latch and tags 1, 3, 4 and 6.
  manager->Cancel(movedIds[1]);
  manager->Cancel(laterIds[2]);
  EXPECT_EQ(manager->GetPendingCount(), 5);
  first.released = true;
  ASSERT_TRUE(Eventually([&] { return manager->GetPendingCount() == 0; }));
  // The urgent 6 goes ahead of the moved 1, then 3 follows. The fence 4 comes last, as its only
  // follower, 5, was cancelled.
  EXPECT_EQ(recorder.Snapshot(), (std::vector<int>{6, 1, 3, 4}));
  manager->Stop();
}

TEST(CallbackMan, CancelOfARunningCallReturnsAfterItAndPendingDropsOnce) {
  Manager manager(NewManager());
  manager->SetThreadCount(2);
  manager->Start();
  Latch latch;
  int32_t id = 0;
  manager->Add(&Latch::Run, &latch, 0, &id);
  ASSERT_TRUE(Eventually([&] { return latch.started.load(); }));
  // Cancel blocks this thread until the call returns, so the release has to come from another one.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    latch.released = true;
  });
  manager->Cancel(id);
  EXPECT_TRUE(latch.finished);
  releaser.join();
  // The count may fall only after Cancel has returned, so it is waited for. Zero again after Stop
  // shows that the cancel and the worker did not both take the call off it.
  EXPECT_TRUE(Eventually([&] { return manager->GetPendingCount() == 0; }));
  manager->Stop();
  EXPECT_EQ(manager->GetPendingCount(), 0);
}

struct SelfCancel {
  IVellCallbackMan* manager;
  int32_t id = 0;
  std::atomic<bool> returned{false};
  static void Run(void* context) {
    auto* call = static_cast<SelfCancel*>(context);
    // Add fills the id in from the test thread while this runs on a worker, so it is read through
    // an atomic_ref.
    call->manager->Cancel(std::atomic_ref<int32_t>(call->id).load());
    call->returned = true;
  }
};

// A cancel that waited for the running call would here wait for itself. The bounded waits turn
// such a hang into a failure.
TEST(CallbackMan, ACallThatCancelsItselfReturnsAtOnce) {
  Manager manager(NewManager());
  manager->SetThreadCount(1);
  manager->Start();
  SelfCancel call{manager.p};
  manager->Add(&SelfCancel::Run, &call, 0, &call.id);
  EXPECT_TRUE(Eventually([&] { return call.returned.load(); }));
  EXPECT_TRUE(Eventually([&] { return manager->GetPendingCount() == 0; }));
  manager->Stop();
}

TEST(CallbackMan, ThreadCountAbove32IsCutWithAWarningAndZeroMeansNoWorkers) {
  Manager manager(NewManager());
  {
    LogCapture log(ZOR::LOGTYPE_WARN);
    EXPECT_EQ(manager->SetThreadCount(40), 32u);
    EXPECT_TRUE(log.Contains("Maximum thread count is 32"));
  }
  // A name of its own, so that the search through the process's threads can't hit a worker of
  // another manager.
  manager->SetName("CbZeroTest");
  EXPECT_EQ(manager->SetThreadCount(0), 0u);
  manager->Start();
  int32_t id = 0;
  manager->Add(nullptr, nullptr, 0, &id);
  EXPECT_EQ(ThreadNames().count("CbZeroTest"), 0u);
  EXPECT_EQ(manager->GetPendingCount(), 1);  // waits: nobody takes it
  manager->Stop();
}

TEST(CallbackMan, ThirtyTwoWorkersPassAFence) {
  Manager manager(NewManager());
  manager->SetThreadCount(32);
  manager->Start();
  Recorder recorder;
  Tagged fence{&recorder, 1};
  // At the limit the fence waits for 32 bits, the full width of a uint32_t, where shifting a one
  // by the worker count would be undefined.
  manager->Add(&Tagged::Run, &fence, VELL_CALLBACK_FENCE, nullptr);
  EXPECT_TRUE(Eventually([&] { return recorder.Snapshot().size() == 1; }));
  manager->Stop();
}

TEST(CallbackMan, PrioritiesAreClampedAndAppliedToEveryWorker) {
  const int base = getpriority(PRIO_PROCESS, 0);
  struct Row {
    int32_t asked;
    int32_t applied;
  };
  // Requests are clamped to the range from -2 to 2, and each step moves the nice value by 5 the
  // other way. From a base of 0, asking for 5 applies 2 and gives -10, while asking for -7 gives
  // 10.
  for (const Row row : {Row{5, 2}, Row{-7, -2}, Row{1, 1}}) {
    Manager manager(NewManager());
    manager->SetThreadCount(2);
    manager->Start();
    LogCapture log(ZOR::LOGTYPE_NOTICE);
    // Name and priority are set after Start, so both have to reach workers that already run. The
    // lookup by name below depends on the rename.
    manager->SetName("CbPrioTest");
    manager->SetThreadPriority(row.asked);
    const int expected = std::clamp(base - 5 * row.applied, -20, 19);
    for (const char* name : {"CbPrioTest_0", "CbPrioTest_1"}) {
      const std::vector<int> nice = NiceOf(name);
      ASSERT_EQ(nice.size(), 1u) << name;
      // Raising a priority may be refused without the right to; the refusal names the value.
      if (nice[0] != expected) {
        EXPECT_TRUE(log.Contains("priority " + std::to_string(row.applied) + " refused"));
      }
    }
    manager->Stop();
  }
}

TEST(CallbackMan, WorkersCarryTheManagersNameAsTheKernelListsIt) {
  // A single worker carries the bare name, while several get an index from 0 behind it. Names have
  // to stay short here, as Linux keeps only 15 characters.
  struct Row {
    uint32_t workers;
    std::multiset<std::string> names;
  };
  for (const Row& row :
       {Row{1, {"CbNameTest"}}, Row{3, {"CbNameTest_0", "CbNameTest_1", "CbNameTest_2"}}}) {
    Manager manager(NewManager());
    manager->SetName("CbNameTest");
    manager->SetThreadCount(row.workers);
    manager->Start();
    std::multiset<std::string> found;
    // Keeps only this manager's threads, since the list also holds the test's own thread. The
    // multiset makes a name used twice fail the comparison.
    for (const std::string& name : ThreadNames())
      if (name.rfind("CbNameTest", 0) == 0) found.insert(name);
    EXPECT_EQ(found, row.names);
    manager->Stop();
  }
}

TEST(CallbackMan, QueueWaitsAreZeroAfterAResetAndBeforeAnyCall) {
  Manager manager(NewManager());
  EXPECT_EQ(manager->GetMaxQueueWait(), 0.0f);
  EXPECT_EQ(manager->GetAverageQueueWait(), 0.0f);
  // This call must never run, because Latch::Run would dereference the null context. It is
  // cancelled by id 1, the first id a new manager gives.
  manager->Add(&Latch::Run, nullptr, 0, nullptr);
  manager->Cancel(1);
  Latch done;
  // Released beforehand, since RunOne runs the call on this thread and nobody else would let it
  // go.
  done.released = true;
  manager->Add(&Latch::Run, &done, 0, nullptr);
  // Gives the queued call a wait that is clearly above zero for the maximum checked below.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  manager->RunOne();
  EXPECT_GT(manager->GetMaxQueueWait(), 0.0f);
  manager->ResetQueueStats();
  EXPECT_EQ(manager->GetMaxQueueWait(), 0.0f);
  EXPECT_EQ(manager->GetAverageQueueWait(), 0.0f);
}

// Counts how often each call ran.
struct Counted {
  std::atomic<int>* runs;
  static void Run(void* context) { static_cast<Counted*>(context)->runs->fetch_add(1); }
};

TEST(CallbackMan, FourProducersAddingAndCancellingAtRandomRunEachUncancelledIdOnce) {
  Manager manager(NewManager());
  manager->SetThreadCount(4);
  manager->Start();
  constexpr int kProducers = 4;
  constexpr int kCalls = 2000;
  std::vector<std::atomic<int>> runs(kProducers * kCalls);
  // All four vectors get their full size of 8000 before the threads start, so the addresses given
  // to Add stay valid. Each producer writes only its own 2000 slots and needs no lock.
  std::vector<Counted> calls(runs.size());
  std::vector<int32_t> ids(runs.size());
  // Bytes and not vector<bool>, which packs neighbours into one word, so that producers marking
  // nearby calls would race.
  std::vector<char> cancelled(runs.size(), 0);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      // A fixed seed per producer repeats the same adds and cancels on every run; only the
      // interleaving of the threads differs.
      std::mt19937 random(static_cast<unsigned>(p + 1));
      for (int i = 0; i < kCalls; ++i) {
        // Producer 2 with call 5 uses slot 4005, which no other producer touches.
        const size_t at = static_cast<size_t>(p) * kCalls + i;
        calls[at] = {&runs[at]};
        manager->Add(&Counted::Run, &calls[at], random() % 4 == 0 ? VELL_CALLBACK_URGENT : 0,
                     &ids[at]);
        if (i > 0 && random() % 3 == 0) {
          // Picks one of this producer's own earlier calls, from 0 to i - 1, so its id is already
          // filled in. The same call can be picked twice or may have finished long ago.
          const size_t victim = static_cast<size_t>(p) * kCalls + random() % i;
          manager->Cancel(ids[victim]);
          cancelled[victim] = 1;
        }
      }
    });
  }
  for (std::thread& producer : producers) producer.join();
  ASSERT_TRUE(Eventually([&] { return manager->GetPendingCount() == 0; }));
  manager->Stop();
  std::set<int32_t> distinct(ids.begin(), ids.end());
  EXPECT_EQ(distinct.size(), ids.size());
  for (size_t i = 0; i < runs.size(); ++i) {
    if (cancelled[i]) {
      // A cancel may come after the call has run, so one run is allowed here as well as none, but
      // never a second.
      EXPECT_LE(runs[i].load(), 1) << i;
    } else {
      EXPECT_EQ(runs[i].load(), 1) << i;
    }
  }
}

// A caller that waits for each call before it adds the next, as a background call does: the
// worker that ran the last call may still be watching for more, or may have gone to sleep.
TEST(CallbackMan, ACallerWaitingForEachCallIsServedWhetherTheWorkerSpinsOrSleeps) {
  struct Case {
    uint32_t workers;
    int pauseMicroseconds;  // between one call's end and the next Add
  };
  const Case cases[] = {{1, 0}, {1, 20}, {1, 3000}, {4, 0}, {4, 3000}, {24, 100}, {24, 3000}};
  constexpr int kCalls = 20;
  for (const Case& c : cases) {
    Manager manager(NewManager());
    manager->SetThreadCount(c.workers);
    manager->Start();
    std::atomic<int> runs{0};
    // One record is enough for all the calls, because the next is added only when the one before
    // has counted its run.
    Counted call{&runs};
    for (int i = 0; i < kCalls; ++i) {
      manager->Add(&Counted::Run, &call, i % 2 ? VELL_CALLBACK_URGENT : 0, nullptr);
      ASSERT_TRUE(Eventually([&] { return runs.load() == i + 1; }))
          << c.workers << " workers, pause " << c.pauseMicroseconds << " us, call " << i;
      std::this_thread::sleep_for(std::chrono::microseconds(c.pauseMicroseconds));
    }
    ASSERT_TRUE(Eventually([&] { return manager->GetPendingCount() == 0; }));
    manager->Stop();
    EXPECT_EQ(runs.load(), kCalls);
  }
}

}  // namespace

#include "resources/VellCallbackMan.h"

namespace {

TEST(CallbackMan, IdsWrapFromTheLargestToOneNeverZeroOrNegative) {
  // Held as the concrete class, to reach SetNextId: counting up to the largest id would take too
  // long.
  Held<VellCallbackMan> manager(VellNew<RootRefLockWR<VellCallbackMan>>());
  manager->SetNextId(INT32_MAX);
  int32_t ids[2] = {};
  manager->Add(nullptr, nullptr, 0, &ids[0]);
  // One past INT32_MAX would overflow a signed integer. The counter goes on at 1 and so leaves out
  // zero, which Cancel takes as no call.
  manager->Add(nullptr, nullptr, 0, &ids[1]);
  EXPECT_EQ(ids[0], INT32_MAX);
  EXPECT_EQ(ids[1], 1);
  EXPECT_EQ(manager->GetNextId(), 2);
}

}  // namespace

// A call runs inside its pass's profiling zone, on a worker and on a thread-less record alike.
TEST(CallbackMan, ACallRunsInsideTheUpdatePassZone) {
  struct Seen {
    std::mutex mutex;
    std::vector<std::string> innermost;
    static void Run(void* context) {
      auto* seen = static_cast<Seen*>(context);
      // The innermost zone sits at depth - 1. With no zone open an empty string is recorded, which
      // fails the comparison instead of reading below the first zone.
      const uint32_t depth = VellTaskletZoneDepth(0);
      std::lock_guard lock(seen->mutex);
      seen->innermost.push_back(depth ? VellTaskletZoneAt(0, depth - 1) : "");
    }
  } seen;
  Manager queue(NewManager());
  queue->Add(&Seen::Run, &seen, 0, nullptr);
  EXPECT_TRUE(queue->RunOne());
  Manager workers(NewManager());
  // SetThreadCount isn't called, so the test relies on the default giving at least one worker;
  // with none, the unbounded wait below would not end.
  workers->Start();
  workers->Add(&Seen::Run, &seen, 0, nullptr);
  while (!workers->IsEmpty()) usleep(1000);
  // Stopped before the list is read, as the comparison below goes without the mutex.
  workers->Stop();
  EXPECT_EQ(seen.innermost, (std::vector<std::string>{"VellCallbackMan::UpdateThread",
                                                      "VellCallbackMan::UpdateThread"}));
  EXPECT_EQ(VellTaskletZoneDepth(0), 0u);  // every zone left again
}
