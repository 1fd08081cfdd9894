// The callback manager: calls queued from any thread, run urgent first and in order within
// each urgency by a set of worker threads, or one at a time on the caller's thread by RunOne.
// A fence call runs only once every worker has finished the call it held when the fence
// reached the front of its queue.
//
// Locks: the queue mutex guards the urgent and fence lists, the back part of the normal list
// (where Add appends) and the ids; the take lock guards the front part of the normal list
// (where workers take), the current call ids as calls are taken and the statistics. A worker
// takes an ordinary call from the front part without the queue mutex while no urgent call or
// fence waits, and moves the whole back part over once the front part runs dry, so a caller
// adding calls and a worker taking them seldom meet on one lock. Neither lock is held while a
// call runs or while Cancel waits for a worker's in-progress mutex. A worker holds its
// in-progress mutex from before it takes a call until the call has run (in-progress, take,
// then queue); its current call id is atomic, so the end of a call needs no locked section. Workers
// sleep on their own condition (work, resume, stopping) under the wait mutex, which is taken after
// the queue mutex when both are held. A worker that runs out of work first watches the signals
// for a short while: a caller that waits for each result adds its next call sooner than a
// sleeping thread wakes, and Add wakes nobody for a signal such a worker will take.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "IVellCallbackMan.h"
#include "NamedStdAllocator.h"
#include "VellClass.h"
#include "ZorMutex.h"
#include "ZorThread.h"

class VellCallbackMan : public IVellCallbackMan {
  VELL_CLASS(VellCallbackMan, IVellCallbackMan)

 public:
  static constexpr uint32_t kMaxThreadCount = 32;

  VellCallbackMan();
  virtual ~VellCallbackMan();

  bool Add(VellCallbackFunction callback, void* context, uint8_t flags, int32_t* id) override;
  void Cancel(int32_t id) override;
  void Start() override;
  void Suspend() override;
  void Resume() override;
  bool IsSuspended() override;
  void OnWorkerPass() override {}
  void OnMainThreadUpdate() override {}
  void Stop() override;
  bool RunOne() override;
  bool IsEmpty() override;
  int32_t GetNextId() override;
  int32_t GetPendingCount() override;
  float GetMaxQueueWait() override;
  float GetAverageQueueWait() override;
  uint64_t GetQueueWaitVersion() override;
  void ResetQueueStats() override;
  void SetThreadPriority(int32_t priority) override;
  uint32_t SetThreadCount(uint32_t count) override;
  void SetName(const char* name) override;

  // Where the ids continue (tests start next to the wrap).
  void SetNextId(int32_t id);

 private:
  struct CallRecord {
    int32_t id;
    VellCallbackFunction callback;
    void* context;
    uint64_t enqueueTime;
    uint32_t fenceMask;  // workers that have not passed the fence yet; 0 for an ordinary call
  };
  using CallList = std::deque<CallRecord, NamedStdAllocator<CallRecord>>;

  struct WorkerRecord {
    WorkerRecord(VellCallbackMan* owner, int32_t workerIndex);
    int32_t index;  // its bit in fence masks; -1 for the thread-less record of RunOne
    VellCallbackMan* manager;
    std::atomic<int32_t> currentCallId{0};
    bool gatherFirst = false;  // its next pass lets a stream of calls gather first
    ZorMutex inProgress;  // held while its call runs
    ZorThreadHandle thread = nullptr;
    std::string name = "VellCallbackManThread";
  };

  static uint32_t WorkerEntry(void* record);
  bool UpdateThread(WorkerRecord& worker);
  // The first fence once no worker holds a call from before it (caller holds the queue mutex).
  bool TakeFence(WorkerRecord& worker, CallRecord& call);
  // The first ordinary call; fences met on the way move to the fence list (and set movedFence).
  bool TakeFrom(CallList& queue, WorkerRecord& worker, CallRecord& call, bool* movedFence);
  // TakeFrom over the normal list: its front part, then what Add queued since (caller holds
  // both locks).
  bool TakeOrdinary(WorkerRecord& worker, CallRecord& call, bool* movedFence);
  // Waits a few microseconds for more calls, less when an urgent call or a fence comes.
  void GatherCalls();
  // Publishes how many urgent and fence calls wait (caller holds the queue mutex).
  void NoteAsideQueues();
  // One more wake-up for the workers; at most one per worker is kept.
  void SignalWork();
  // Takes one wake-up when there is one.
  bool TakeSignal();
  // Watches for a wake-up for a short while without sleeping; true when it took one.
  bool SpinForWork(const std::stop_token& token);
  // Sleeps until a wake-up, the stop or the thread's stop request; false when stopping.
  bool WaitForWork(const std::stop_token& token);
  void WaitWhileSuspended(const std::stop_token& token);
  void RecordQueueWait(uint64_t enqueueTime, uint64_t now);
  void BumpQueueWaitVersion();
  WorkerRecord* NewWorker(int32_t index);
  static void FreeWorker(WorkerRecord* worker);

  // Groups of fields written by different threads sit a cache line apart: a worker finishing
  // a call, a caller adding one and a worker going idle do not take each other's lines.
  using CacheLineGap = char[64];

  // Read-mostly.
  std::string m_name;
  uint32_t m_threadCount = 1;
  int32_t m_threadPriority = 0;
  WorkerRecord* m_runOneRecord = nullptr;
  std::atomic<uint32_t> m_workerCount{0};
  // Urgent and fence calls waiting; written under the queue mutex when it changes, read by
  // every take: while 0, a worker needs no queue mutex for an ordinary call at the front.
  std::atomic<uint32_t> m_asideCount{0};
  [[maybe_unused]] CacheLineGap m_gapBeforeQueues;

  // Under the queue mutex.
  // Held for a few list operations at a time: a contended worker spins before it sleeps.
  ZorMutex m_queueMutex{"VellCallbackMan", "m_queueMutex", 4000};
  // Alone on its line: a waiter spinning on the lock word does not pull away the lines the
  // holder writes.
  [[maybe_unused]] CacheLineGap m_gapAfterQueueMutex;
  int32_t m_nextId = 1;
  bool m_started = false;
  // Calls added and not cancelled while queued; pending is this less m_finished.
  std::atomic<uint32_t> m_accepted{0};
  CallList m_queue{NamedStdAllocator<CallRecord>("VellCallbackMan/m_queue")};
  CallList m_urgentQueue{NamedStdAllocator<CallRecord>("VellCallbackMan/m_urgentQueue")};
  CallList m_fenceQueue{NamedStdAllocator<CallRecord>("VellCallbackMan/m_fenceQueue")};
  std::vector<WorkerRecord*, NamedStdAllocator<WorkerRecord*>> m_threads{
      NamedStdAllocator<WorkerRecord*>("VellCallbackMan/m_threads")};
  [[maybe_unused]] CacheLineGap m_gapBeforeTakeLock;

  // Workers take calls under it; taken before the queue mutex when both are held. Not named
  // for diagnostics: the queue mutex is the manager's lock there.
  Zor::CriticalSection m_takeLock{4000};
  [[maybe_unused]] CacheLineGap m_gapAfterTakeLock;
  // The normal list's older calls, taken from the front.
  CallList m_queueFront{NamedStdAllocator<CallRecord>("VellCallbackMan/m_queue")};
  uint32_t m_lastMoveCount = 0;  // calls the last move from the back part brought

  // Written by the worker that takes a call, under the take lock.
  uint64_t m_maxQueueWait = 0;
  uint64_t m_totalQueueWait = 0;
  uint32_t m_callsRun = 0;
  std::atomic<uint64_t> m_queueWaitVersion{0};  // moved under m_takeLock with the figures
  [[maybe_unused]] CacheLineGap m_gapBeforeFinished;

  // Calls that returned, on a worker or in RunOne.
  std::atomic<uint32_t> m_finished{0};
  [[maybe_unused]] CacheLineGap m_gapBeforeWakeState;

  // Read by every Add, written by workers as they go idle and wake.
  std::atomic<uint32_t> m_workSignals{0};
  std::atomic<uint32_t> m_sleepers{0};
  std::atomic<uint32_t> m_spinners{0};
  std::atomic<int32_t> m_suspendCount{0};
  std::atomic<bool> m_stopping{false};
  [[maybe_unused]] CacheLineGap m_gapBeforeWait;

  std::mutex m_waitMutex;
  // A plain condition: each worker ends its waits on a stop request through one stop
  // callback registered for its whole life, not one per wait.
  std::condition_variable m_waitCondition;
};
