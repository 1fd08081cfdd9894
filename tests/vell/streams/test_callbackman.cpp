// The callback manager: order, urgent calls, cancelling queued and running calls, and the
// background-call runner off the tasklets.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "IVellResMan.h"
#include "stream_test_support.h"

namespace {

// Exercises the callback manager first by hand, with RunOne draining the queue on the test's own
// thread, then with worker threads between Start and Stop. Queued calls get pointers to the test's
// locals, so each test drains, cancels or stops before those locals go. The mutex here guards the
// list that several workers append to. The remaining tests cover a background call without
// tasklets and the start-up of the resource singletons.
struct Recorder {
  std::mutex mutex;
  std::vector<int> order;
};

struct Call {
  Recorder* recorder;
  int tag;
};

void RecordCall(void* context) {
  auto* call = static_cast<Call*>(context);
  std::lock_guard lock(call->recorder->mutex);
  call->recorder->order.push_back(call->tag);
}

TEST(CallbackMan, RunOneTakesUrgentCallsFirstThenInOrder) {
  Held<IVellCallbackMan> manager(CreateByName<IVellCallbackMan>("VellCallbackMan"));
  Recorder recorder;
  Call calls[] = {{&recorder, 1}, {&recorder, 2}, {&recorder, 3}};
  int32_t ids[3];
  manager->Add(&RecordCall, &calls[0], 0, &ids[0]);
  manager->Add(&RecordCall, &calls[1], 0, &ids[1]);
  manager->Add(&RecordCall, &calls[2], VELL_CALLBACK_URGENT, &ids[2]);
  EXPECT_EQ(ids[1], ids[0] + 1);
  EXPECT_EQ(manager->GetPendingCount(), 3);
  manager->Cancel(ids[1]);
  while (manager->RunOne()) {
  }
  // The third call was added last but is urgent, so it runs first; the second was cancelled while
  // still queued.
  EXPECT_EQ(recorder.order, (std::vector<int>{3, 1}));
}

struct Blocking {
  std::atomic<bool> started{false};
  std::atomic<bool> release{false};
  std::atomic<bool> finished{false};
};

void BlockUntilReleased(void* context) {
  auto* blocking = static_cast<Blocking*>(context);
  blocking->started = true;
  while (!blocking->release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  blocking->finished = true;
}

TEST(CallbackMan, CancelWaitsForACallAWorkerIsRunning) {
  Held<IVellCallbackMan> manager(CreateByName<IVellCallbackMan>("VellCallbackMan"));
  manager->SetThreadCount(1);
  manager->Start();
  Blocking blocking;
  int32_t id = 0;
  manager->Add(&BlockUntilReleased, &blocking, 0, &id);
  while (!blocking.started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Cancel blocks this thread, so the release has to come from another one. The 50 ms give Cancel
  // time to start waiting.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    blocking.release = true;
  });
  manager->Cancel(id);
  EXPECT_TRUE(blocking.finished);  // Cancel returned only after the call did
  releaser.join();
  manager->Stop();
}

TEST(CallbackMan, WorkersRunEveryCall) {
  Held<IVellCallbackMan> manager(CreateByName<IVellCallbackMan>("VellCallbackMan"));
  manager->SetThreadCount(4);
  manager->Start();
  Recorder recorder;
  std::vector<Call> calls;
  // The vector is filled completely before any address is handed out, since a push_back may move
  // its elements.
  for (int i = 0; i < 200; ++i) calls.push_back({&recorder, i});
  for (Call& call : calls) manager->Add(&RecordCall, &call, 0, nullptr);
  // Bounds the wait to 5000 sleeps of 1 ms, about five seconds, so a lost call fails the size
  // check and doesn't hang the test.
  for (int spins = 0; spins < 5000; ++spins) {
    {
      std::lock_guard lock(recorder.mutex);
      if (recorder.order.size() == calls.size()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The recorder and the calls are destroyed before the manager, so the workers must be stopped
  // here. The size is then read without the lock.
  manager->Stop();
  EXPECT_EQ(recorder.order.size(), calls.size());
}

struct CountingCall : IVellResManBackgroundCall {
  int runs = 0;
  int32_t status = -1;
  void Execute() override {
    ++runs;
    status = VellGetThreadStatus();
  }
};

TEST(BackgroundCall, WithoutTaskletsTheCallRunsHereOnce) {
  CountingCall call;
  {
    ThreadStatusScope working(VELL_THREAD_LOADING_FROM_DISK);
    EXPECT_TRUE(VellResManBackgroundCall(&call, 0));
  }
  EXPECT_EQ(call.runs, 1);
  // Seeing the caller's status inside Execute shows that the call ran on this thread, within the
  // scope.
  EXPECT_EQ(call.status, VELL_THREAD_LOADING_FROM_DISK);
  EXPECT_EQ(VellGetThreadStatus(), VELL_THREAD_IDLE);
  EXPECT_TRUE(VellResManBackgroundCall(nullptr, 0));
}

TEST(ResourceLoading, StartUpPublishesTheSingletons) {
  RegisterModuleClassesOnce();
  VellInitializeResourceLoading();
  ASSERT_NE(VeResMan, nullptr);
  EXPECT_TRUE(VeResMan->IsMainThread());
  // Starts as true, so the check passes only if the thread really wrote false.
  bool other = true;
  std::thread([&] { other = VeResMan->IsMainThread(); }).join();
  EXPECT_FALSE(other);
  ASSERT_NE(VeMotherLode, nullptr);
  ASSERT_NE(VeObjectRecycler, nullptr);
  ASSERT_NE(VeCallbackMan, nullptr);
  VeObjectRecycler->Update(0);
  VeMotherLode->Stop();
  VeMotherLode->Unlock();
  // The reference has just been given up, so the global pointer must not keep the old address.
  VeMotherLode = nullptr;
}

}  // namespace
