// The callback manager and its workers.
#include "resources/VellCallbackMan.h"

#include <algorithm>
#include <climits>
#include <cstdio>

#include "IVellThreadMonitor.h"
#include "PlatformClock.h"
#include "PlatformThread.h"
#include "ZorLog.h"
#include "ZorTelemetryHooks.h"
#include "ZorTime.h"
#include "diagnostics/TaskletZones.h"
#include "python/VellModuleRegistry.h"
#include "streams/VellGilRelease.h"

VELL_DEFINE_CLASS(VellCallbackMan, "vell", "VellCallbackMan", "") {
  c.Interface<IVellCallbackMan>();
}

namespace {

using VellCallbackManObject = RootRefLockWR<VellCallbackMan>;
VellRegisterClass s_registration(VELL_CLASS_REGISTRATION(VellCallbackManObject, 0));

ZorLogChannel_t s_channel("vell", "CallbackMan");

// Ticks per second, read once by the first manager.
std::atomic<uint64_t> s_frequency{0};

// How long a worker out of work watches for more before it sleeps: longer than the few frames
// a tasklet that waits for each background call takes between two calls, so it finds the
// worker still awake.
constexpr uint64_t kSpinMicroseconds = 50;
// Pauses between two looks at the clock while spinning.
constexpr uint32_t kPausesPerClockRead = 32;
// How long a worker that emptied the front part of a stream of calls lets more gather before
// it takes the queue mutex to move them (a few microseconds): moving one call at a time, the
// worker would take the lock between every two of the caller's Adds and each side would pull
// the other's lines over for every call.
constexpr uint32_t kGatherPauses = 64;

uint32_t Bit(int32_t index) {
  return index >= 0 && index < 32 ? 1u << index : 0u;
}

// Bits 0 .. count - 1; all 32 when count is 32 (a shift by 32 is undefined).
uint32_t WorkerMask(size_t count) {
  return count >= 32 ? ~0u : (1u << count) - 1u;
}

// The queue-wait and spin stamps: the clock ZorGetTimestamp reads, in its ticks, without its
// clamp against a clock that steps back. The kernel's monotonic clock never does, so the values
// are the same; the clamp's shared word would otherwise be written by the caller and by the
// worker for every call.
uint64_t Stamp() {
  uint64_t nanoseconds;
  return PlatformReadMonotonicClock(nanoseconds) ? nanoseconds : ZorGetTimestamp();
}

float TicksToSeconds(double ticks) {
  const uint64_t frequency = s_frequency.load(std::memory_order_relaxed);
  return frequency ? static_cast<float>(ticks / static_cast<double>(frequency)) : 0.0f;
}

}  // namespace

VellCallbackMan::WorkerRecord::WorkerRecord(VellCallbackMan* owner, int32_t workerIndex)
    : index(workerIndex), manager(owner), inProgress("VellCallbackMan", "m_cbInProgressMutex") {}

VellCallbackMan::VellCallbackMan() {
  if (s_frequency.load(std::memory_order_relaxed) == 0)
    s_frequency.store(ZorGetTimestampFrequency(), std::memory_order_relaxed);
}

VellCallbackMan::~VellCallbackMan() {
  if (m_started) Stop();
  if (m_runOneRecord) FreeWorker(m_runOneRecord);
}

bool VellCallbackMan::Add(VellCallbackFunction callback, void* context, uint8_t flags,
                          int32_t* id) {
  tmTaskletZone zone(2, "VellCallbackMan::Add");
  // Clock reads stay outside the queue mutex: they were most of its hold time.
  const uint64_t enqueueTime = Stamp();
  m_queueMutex.Lock();
  // Stored before the unlock: no worker runs a call whose caller does not hold its id yet.
  if (id) std::atomic_ref<int32_t>(*id).exchange(m_nextId);
  CallRecord record{m_nextId, callback, context, enqueueTime, 0};
  if (m_started && (flags & VELL_CALLBACK_FENCE)) record.fenceMask = WorkerMask(m_threads.size());
  if (flags & VELL_CALLBACK_URGENT) {
    m_urgentQueue.push_back(record);
    NoteAsideQueues();
  } else {
    m_queue.push_back(record);
  }
  m_nextId = m_nextId == INT32_MAX ? 1 : m_nextId + 1;
  m_accepted.store(m_accepted.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  const bool started = m_started;
  m_queueMutex.Unlock();
  if (started) {
    tmTaskletZone signal(2, "VellCallbackMan::Add signal");
    SignalWork();
  }
  return true;
}

void VellCallbackMan::Cancel(int32_t id) {
  if (id == 0) return;
  tmTaskletZone zone(2, "VellCallbackMan::Cancel");
  Zor::CriticalLockScoped take(m_takeLock);
  ZorMutexScoped lock(m_queueMutex);
  auto running = [&](WorkerRecord* w) {
    return w && w->currentCallId.load(std::memory_order_relaxed) == id;
  };
  WorkerRecord* holder = running(m_runOneRecord) ? m_runOneRecord : nullptr;
  if (!holder) {
    auto found = std::find_if(m_threads.begin(), m_threads.end(), running);
    if (found != m_threads.end()) holder = *found;
  }
  if (holder) {
    // A taken call has started: it is waited out. A call cancelling itself holds the
    // (recursive) mutex and passes at once.
    lock.Release();
    take.release();
    VellGilRelease unlocked;
    holder->inProgress.Lock();
    holder->inProgress.Unlock();
    return;
  }
  for (CallList* queue : {&m_urgentQueue, &m_queueFront, &m_queue, &m_fenceQueue}) {
    auto queued = std::find_if(queue->begin(), queue->end(),
                               [id](const CallRecord& r) { return r.id == id; });
    if (queued != queue->end()) {
      queue->erase(queued);
      m_accepted.store(m_accepted.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
      NoteAsideQueues();
      return;
    }
  }
}

void VellCallbackMan::Start() {
  Zor::CriticalLockScoped take(m_takeLock);
  ZorMutexScoped lock(m_queueMutex);
  if (m_started) return;
  m_started = true;
  m_stopping.store(false);
  // A fence queued before a restart with fewer workers must not wait for bits nobody clears.
  const uint32_t mask = WorkerMask(m_threadCount);
  for (CallList* queue : {&m_urgentQueue, &m_queueFront, &m_queue, &m_fenceQueue})
    for (CallRecord& record : *queue) record.fenceMask &= mask;
  m_threads.resize(m_threadCount);
  for (uint32_t i = 0; i < m_threadCount; ++i) {
    WorkerRecord* worker = NewWorker(static_cast<int32_t>(i));
    m_threads[i] = worker;
    worker->thread =
        ZorCreateThread(&WorkerEntry, worker, static_cast<ZorThreadPriority_t>(m_threadPriority));
  }
  m_workerCount.store(m_threadCount);
  SetName(m_name.c_str());
}

void VellCallbackMan::Stop() {
  {
    std::lock_guard wait(m_waitMutex);
    m_stopping.store(true);
  }
  m_waitCondition.notify_all();
  // Joined before any record is freed: a running worker still looks at the others' records.
  std::vector<WorkerRecord*> workers;
  {
    ZorMutexScoped lock(m_queueMutex);
    workers.assign(m_threads.begin(), m_threads.end());
  }
  {
    VellGilRelease unlocked;
    for (WorkerRecord* worker : workers)
      if (worker->thread) ZorJoinThread(worker->thread, nullptr);
  }
  ZorMutexScoped lock(m_queueMutex);
  for (WorkerRecord* worker : m_threads) FreeWorker(worker);
  m_threads.clear();
  m_workerCount.store(0);
  m_workSignals.store(0);
  m_started = false;
}

void VellCallbackMan::Suspend() {
  m_suspendCount.fetch_add(1);
}

void VellCallbackMan::Resume() {
  int32_t count = m_suspendCount.load();
  while (count != 0 && !m_suspendCount.compare_exchange_weak(count, count - 1)) {
  }
  if (count != 1) return;
  { std::lock_guard wait(m_waitMutex); }  // a worker between its check and its wait sees it
  m_waitCondition.notify_all();
}

bool VellCallbackMan::IsSuspended() {
  return m_suspendCount.load() != 0;
}

bool VellCallbackMan::RunOne() {
  {
    ZorMutexScoped lock(m_queueMutex);
    if (!m_runOneRecord) m_runOneRecord = NewWorker(-1);
  }
  return UpdateThread(*m_runOneRecord);
}

bool VellCallbackMan::IsEmpty() {
  return GetPendingCount() == 0;
}

int32_t VellCallbackMan::GetNextId() {
  ZorMutexScoped lock(m_queueMutex);
  return m_nextId;
}

int32_t VellCallbackMan::GetPendingCount() {
  // Finished first: a call counted there was counted as accepted before, so the difference
  // never goes below the calls still queued or running.
  const uint32_t finished = m_finished.load(std::memory_order_acquire);
  return static_cast<int32_t>(m_accepted.load(std::memory_order_acquire) - finished);
}

float VellCallbackMan::GetMaxQueueWait() {
  Zor::CriticalLockScoped take(m_takeLock);
  return TicksToSeconds(static_cast<double>(m_maxQueueWait));
}

float VellCallbackMan::GetAverageQueueWait() {
  Zor::CriticalLockScoped take(m_takeLock);
  const double average =
      m_callsRun ? static_cast<double>(m_totalQueueWait) / static_cast<double>(m_callsRun) : 0.0;
  return TicksToSeconds(average);
}

uint64_t VellCallbackMan::GetQueueWaitVersion() {
  return m_queueWaitVersion.load(std::memory_order_acquire);
}

void VellCallbackMan::ResetQueueStats() {
  Zor::CriticalLockScoped take(m_takeLock);
  BumpQueueWaitVersion();
  m_maxQueueWait = 0;
  m_totalQueueWait = 0;
  m_callsRun = 0;
}

void VellCallbackMan::SetThreadPriority(int32_t priority) {
  ZorMutexScoped lock(m_queueMutex);
  m_threadPriority = std::clamp(priority, -2, 2);
  for (WorkerRecord* worker : m_threads)
    ZorSetThreadPriority(worker->thread, static_cast<ZorThreadPriority_t>(m_threadPriority));
}

uint32_t VellCallbackMan::SetThreadCount(uint32_t count) {
  if (count > kMaxThreadCount) {
    ZOR::LogFuncChannel(s_channel, ZOR::LOGTYPE_WARN, 0, "Maximum thread count is 32");
    count = kMaxThreadCount;
  }
  ZorMutexScoped lock(m_queueMutex);
  m_threadCount = count;
  return m_threadCount;
}

void VellCallbackMan::SetName(const char* name) {
  ZorMutexScoped lock(m_queueMutex);
  if (name != m_name.c_str()) m_name = name ? name : "";
  ZorRegisterMutex(&m_queueMutex, m_name.c_str(), "m_queueMutex");
  const bool numbered = m_threads.size() >= 2;
  for (WorkerRecord* worker : m_threads) {
    worker->name = m_name;
    if (numbered) {
      char suffix[16];
      std::snprintf(suffix, sizeof suffix, "_%d", worker->index);
      worker->name += suffix;
    }
    ZorRegisterMutex(&worker->inProgress, worker->name.c_str(), "m_cbInProgressMutex");
    if (worker->thread) {
      ZorSetThreadName(worker->thread, worker->name.c_str());
      ZorRegisterThread(ZorGetThreadId(worker->thread), worker->name.c_str());
    }
  }
}

void VellCallbackMan::SetNextId(int32_t id) {
  ZorMutexScoped lock(m_queueMutex);
  m_nextId = id > 0 ? id : 1;
}

uint32_t VellCallbackMan::WorkerEntry(void* record) {
  auto* worker = static_cast<WorkerRecord*>(record);
  VellCallbackMan& manager = *worker->manager;
  const std::stop_token token = PlatformCurrentStopToken();
  // A stop request wakes every sleeper; each then sees its own token.
  std::stop_callback wakeOnStop(token, [&manager] {
    { std::lock_guard wait(manager.m_waitMutex); }
    manager.m_waitCondition.notify_all();
  });
  while (!manager.m_stopping.load()) {
    // Every call is followed by a pass: it clears this worker's bit in a fence that reached the
    // front while the call ran.
    if (!manager.UpdateThread(*worker) && !manager.SpinForWork(token) &&
        !manager.WaitForWork(token))
      break;
    manager.OnWorkerPass();
    if (manager.m_suspendCount.load() != 0) manager.WaitWhileSuspended(token);
  }
  return 0;
}

bool VellCallbackMan::UpdateThread(WorkerRecord& worker) {
  tmTaskletZone zone(2, "VellCallbackMan::UpdateThread");
  ThreadStatusScope working(VELL_THREAD_WORKING);
  CallRecord call{};
  bool taken = false;
  bool fence = false;
  // Held from before the take: a call taken is a call started, so a Cancel that finds it
  // waits it out, and the pass needs one take section instead of three (the lock order is
  // in-progress, take, queue; Cancel never holds the take lock or the queue mutex while it
  // waits).
  if (worker.index >= 0 && worker.gatherFirst) GatherCalls();
  worker.inProgress.Lock();
  const uint64_t now = Stamp();
  m_takeLock.Enter();
  bool wakeAnother = false;
  if (m_asideCount.load(std::memory_order_acquire) == 0 && !m_queueFront.empty() &&
      m_queueFront.front().fenceMask == 0) {
    // No urgent call or fence waits and an ordinary call heads the front part: it is taken
    // without the queue mutex, which Add then holds for itself.
    call = m_queueFront.front();
    m_queueFront.pop_front();
    taken = true;
  } else {
    m_queueMutex.Lock();
    bool movedFence = false;
    for (;;) {
      if (TakeFence(worker, call)) {
        taken = fence = true;
        break;
      }
      bool moved = false;
      taken = TakeFrom(m_urgentQueue, worker, call, &moved) || TakeOrdinary(worker, call, &moved);
      movedFence = movedFence || moved;
      // A fence that just reached the front is looked at again at once: with nothing else to
      // run this worker can often take it itself, and no other worker needs waking for it.
      if (taken || !moved) break;
    }
    NoteAsideQueues();
    // Another worker looks at a fence this one passed to run a call behind it, or at the next
    // fence once this one has run.
    wakeAnother = (movedFence && taken && !fence) || (fence && !m_fenceQueue.empty());
    m_queueMutex.Unlock();
  }
  if (taken) {
    worker.currentCallId.store(call.id, std::memory_order_relaxed);
    RecordQueueWait(call.enqueueTime, now);
  }
  // RunOne's record may be shared by several threads, and its caller wants an answer at once.
  if (worker.index >= 0) worker.gatherFirst = m_queueFront.empty() && m_lastMoveCount >= 2;
  m_takeLock.Leave();
  if (wakeAnother) SignalWork();

  if (taken) {
    if (call.callback) call.callback(call.context);
    worker.currentCallId.store(0, std::memory_order_release);  // its effects before a fence
    m_finished.fetch_add(1, std::memory_order_release);
  }
  worker.inProgress.Unlock();
  return taken;
}

bool VellCallbackMan::TakeFence(WorkerRecord& worker, CallRecord& call) {
  if (m_fenceQueue.empty()) return false;
  CallRecord& first = m_fenceQueue.front();
  first.fenceMask &= ~Bit(worker.index);
  if (first.fenceMask != 0 && m_urgentQueue.empty() && m_queueFront.empty() && m_queue.empty()) {
    // Idle workers hold nothing the fence has to wait for.
    for (WorkerRecord* other : m_threads)
      if (other != &worker && other->currentCallId.load(std::memory_order_acquire) == 0)
        first.fenceMask &= ~Bit(other->index);
  }
  if (first.fenceMask != 0) return false;
  call = first;
  m_fenceQueue.pop_front();
  return true;
}

bool VellCallbackMan::TakeFrom(CallList& queue, WorkerRecord& worker, CallRecord& call,
                               bool* movedFence) {
  while (!queue.empty()) {
    CallRecord& first = queue.front();
    if (first.fenceMask == 0) {
      call = first;
      queue.pop_front();
      return true;
    }
    // The fence leaves the line; the calls behind it keep flowing.
    first.fenceMask &= ~Bit(worker.index);
    m_fenceQueue.push_back(first);
    queue.pop_front();
    *movedFence = true;
  }
  return false;
}

bool VellCallbackMan::TakeOrdinary(WorkerRecord& worker, CallRecord& call, bool* movedFence) {
  if (TakeFrom(m_queueFront, worker, call, movedFence)) return true;
  if (m_queue.empty()) {
    m_lastMoveCount = 0;  // the stream has ended: the next call is taken at once
    return false;
  }
  // The front part has run dry: everything queued since moves over at once.
  m_queueFront.swap(m_queue);
  m_lastMoveCount = static_cast<uint32_t>(m_queueFront.size());
  return TakeFrom(m_queueFront, worker, call, movedFence);
}

void VellCallbackMan::GatherCalls() {
  for (uint32_t pause = 0; pause < kGatherPauses; ++pause) {
    if (m_asideCount.load(std::memory_order_relaxed) != 0 ||
        m_stopping.load(std::memory_order_relaxed) ||
        m_suspendCount.load(std::memory_order_relaxed) != 0)
      return;
    PlatformSpinPause();
  }
}

void VellCallbackMan::NoteAsideQueues() {
  const uint32_t count = static_cast<uint32_t>(m_urgentQueue.size() + m_fenceQueue.size());
  // Stored only when it changes: every worker's take reads it.
  if (m_asideCount.load(std::memory_order_relaxed) != count)
    m_asideCount.store(count, std::memory_order_release);
}

void VellCallbackMan::RecordQueueWait(uint64_t enqueueTime, uint64_t now) {
  if (now > enqueueTime) {
    const uint64_t wait = now - enqueueTime;
    m_maxQueueWait = std::max(m_maxQueueWait, wait);
    m_totalQueueWait += wait;
  }
  ++m_callsRun;
  BumpQueueWaitVersion();
}

void VellCallbackMan::BumpQueueWaitVersion() {
  // Every writer holds the take lock: a plain increment, published for the lock-free reader.
  m_queueWaitVersion.store(m_queueWaitVersion.load(std::memory_order_relaxed) + 1,
                           std::memory_order_release);
}

void VellCallbackMan::SignalWork() {
  const uint32_t workers = m_workerCount.load();
  uint32_t signals = m_workSignals.load();
  while (signals < workers && !m_workSignals.compare_exchange_weak(signals, signals + 1)) {
  }
  // At the maximum nothing was added and nobody needs waking: every signal kept was told to a
  // sleeper when it was added, and a worker takes one before it sleeps.
  if (signals >= workers) return;
  // Enough spinning workers for every signal kept: one of them takes this one. A spinner that
  // gives up counts itself out before it looks at the signals on its way to sleep, so either
  // it sees this signal or this sees it gone.
  if (m_spinners.load() > signals) return;
  // A worker counts itself as a sleeper before it looks at the signals, so either it sees
  // this signal or this sees it sleeping.
  if (m_sleepers.load() != 0) {
    { std::lock_guard wait(m_waitMutex); }
    m_waitCondition.notify_one();
  }
}

bool VellCallbackMan::TakeSignal() {
  uint32_t signals = m_workSignals.load();
  while (signals != 0) {
    if (m_workSignals.compare_exchange_weak(signals, signals - 1)) return true;
  }
  return false;
}

bool VellCallbackMan::SpinForWork(const std::stop_token& token) {
  const uint64_t frequency = s_frequency.load(std::memory_order_relaxed);
  const uint64_t spinTicks = frequency / 1'000'000 * kSpinMicroseconds;
  if (spinTicks == 0) return false;
  m_spinners.fetch_add(1);
  bool taken = false;
  const uint64_t start = Stamp();
  for (uint32_t pauses = 1;; ++pauses) {
    if (m_workSignals.load(std::memory_order_relaxed) != 0 && TakeSignal()) {
      taken = true;
      break;
    }
    if (m_stopping.load(std::memory_order_relaxed) ||
        m_suspendCount.load(std::memory_order_relaxed) != 0)
      break;
    PlatformSpinPause();
    if (pauses % kPausesPerClockRead == 0 &&
        (Stamp() - start >= spinTicks || token.stop_requested()))
      break;
  }
  m_spinners.fetch_sub(1);
  return taken;
}

bool VellCallbackMan::WaitForWork(const std::stop_token& token) {
  std::unique_lock wait(m_waitMutex);
  m_sleepers.fetch_add(1);
  bool woken = false;
  m_waitCondition.wait(wait, [&] {
    if (m_stopping.load()) return woken = true;
    if (TakeSignal()) return woken = true;
    return token.stop_requested();
  });
  m_sleepers.fetch_sub(1);
  return woken && !m_stopping.load();
}

void VellCallbackMan::WaitWhileSuspended(const std::stop_token& token) {
  std::unique_lock wait(m_waitMutex);
  m_waitCondition.wait(wait, [&] {
    return m_stopping.load() || m_suspendCount.load() == 0 || token.stop_requested();
  });
}

VellCallbackMan::WorkerRecord* VellCallbackMan::NewWorker(int32_t index) {
  void* memory = ZORMallocWithTracking(sizeof(WorkerRecord), "VellCallbackMan/m_threads/item",
                                       __FILE__, __LINE__);
  if (!memory) throw std::bad_alloc();
  return new (memory) WorkerRecord(this, index);
}

void VellCallbackMan::FreeWorker(WorkerRecord* worker) {
  worker->~WorkerRecord();
  ZORFreeWithTracking(worker);
}
