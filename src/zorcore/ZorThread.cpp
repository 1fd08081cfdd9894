// Thread handles over the platform's threads, and the process-wide handle map.
#include "ZorThread.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "PlatformThread.h"
#include "ZorLog.h"
#include "ZorTelemetryHooks.h"

namespace {

// How long ZorKillThread waits before it says that a thread does not stop.
constexpr uint32_t kStopWarningMilliseconds = 5000;

// The id is a copy, not read through the thread, so it survives the reset of the pointer when the
// handle closes.
struct HandleEntry {
  uint32_t id = 0;
  std::shared_ptr<PlatformThread> thread;  // null once the handle is closed
};

// Handle → id for every thread started here. Entries stay for the process's life so ids can be
// read after a join; a handle value that comes back for a new thread replaces the old entry.
class HandleMap {
 public:
  static HandleMap& Get() {
    static auto* s_map = new HandleMap;  // never destroyed: threads may outlive static destruction
    return *s_map;
  }

  // The handle is the thread object's address, which stays unique while the entry holds its
  // reference. An address can only come back after the old entry was closed, so the replaced entry
  // never holds an open thread.
  ZorThreadHandle Add(std::shared_ptr<PlatformThread> thread) {
    auto* handle = reinterpret_cast<ZorThreadHandle>(thread.get());
    std::lock_guard lock(m_mutex);
    // Braced initializers run left to right, so the id is read before the pointer is moved away.
    m_entries.insert_or_assign(handle, HandleEntry{thread->Id(), std::move(thread)});
    return handle;
  }

  // Answers for closed handles too; 0 means the handle was never recorded here.
  uint32_t Id(ZorThreadHandle handle) {
    std::lock_guard lock(m_mutex);
    const auto found = m_entries.find(handle);
    return found == m_entries.end() ? 0 : found->second.id;
  }

  // The open thread behind a handle, or null.
  std::shared_ptr<PlatformThread> Open(ZorThreadHandle handle) {
    std::lock_guard lock(m_mutex);
    const auto found = m_entries.find(handle);
    return found == m_entries.end() ? nullptr : found->second.thread;
  }

  // Closes the handle if it still refers to this thread; false when someone closed it first.
  bool Close(ZorThreadHandle handle, const PlatformThread* thread) {
    std::lock_guard lock(m_mutex);
    const auto found = m_entries.find(handle);
    // Callers pass a thread they hold a reference to, so its address cannot be reused meanwhile
    // and a mismatch means the entry was already reset. That reference also keeps the thread's
    // destructor from running under the map's lock.
    if (found == m_entries.end() || found->second.thread.get() != thread) return false;
    found->second.thread.reset();
    return true;
  }

 private:
  std::mutex m_mutex;
  std::map<ZorThreadHandle, HandleEntry> m_entries;
};

ZorLogChannel_t& ThreadChannel() {
  return ZorGetDefaultLogChannel();
}

// Each priority step is worth 5 nice levels, counted from the process's base: with base 0,
// priority value 1 gives -5; with base 10, value -2 gives 20, which is clamped to 19.
int NiceFor(ZorThreadPriority_t priority) {
  const int nice = PlatformProcessBaseNice() - 5 * static_cast<int>(priority);
  return std::clamp(nice, -20, 19);
}

// A refusal is only logged: the thread keeps running, or starts, at the priority it has.
void ApplyPriority(PlatformThread& thread, ZorThreadPriority_t priority) {
  const int error = thread.SetNice(NiceFor(priority));
  if (error != 0) {
    ZOR::LogFuncChannel(ThreadChannel(), ZOR::LOGTYPE_NOTICE, 0,
                        "Thread %u: priority %d refused (%s)", thread.Id(),
                        static_cast<int>(priority), strerror(error));
  }
}

// Starts a thread at its gate, records it, sets its priority, then lets it run.
ZorThreadHandle StartThread(ZorThreadFunction entry, void* argument, ZorThreadPriority_t priority) {
  int error = 0;
  std::shared_ptr<PlatformThread> thread = PlatformThread::Create(entry, argument, &error);
  if (!thread) {
    ZOR::LogFuncChannel(ThreadChannel(), ZOR::LOGTYPE_ERR, 0, "Failed to create a thread (%s)",
                        strerror(error));
    return nullptr;
  }
  ApplyPriority(*thread, priority);
  // Taken before the pointer moves into the map. It stays valid because the entry owns the thread,
  // and nobody can close a handle that has not been returned yet.
  PlatformThread& started = *thread;
  ZorThreadHandle handle = HandleMap::Get().Add(std::move(thread));
  // Last step on purpose: once the entry function runs, the map already knows the thread's id.
  started.Release();
  return handle;
}

struct StartRecord {
  ZorThreadFunction function;
  void* argument;
};

// Runs on the new thread, which owns the record from here on. Copying it to the stack allows the
// heap block to be freed before the call, so it does not leak if the function never returns.
uint32_t RunStartRecord(void* raw) {
  const StartRecord record = *static_cast<StartRecord*>(raw);
  ZORFreeWithTracking(raw);
  return record.function(record.argument);
}

// Waits without holding the map's lock, so other handles stay usable meanwhile. A closed or
// unknown handle fails, and so does a thread joining itself, which would otherwise wait forever. A
// timeout leaves the handle open for another join.
int32_t Join(ZorThreadHandle handle, std::optional<uint32_t> milliseconds, uint32_t* exitCode) {
  std::shared_ptr<PlatformThread> thread = HandleMap::Get().Open(handle);
  if (!thread || thread.get() == PlatformThread::Current()) {
    return kZorWaitFailed;
  }
  if (!thread->WaitForEnd(milliseconds)) {
    return kZorWaitTimeout;
  }
  // Several joins may wait on the same thread, but only the one that closes the handle reports
  // success and the exit code. The local reference keeps the thread object alive for that read.
  if (!HandleMap::Get().Close(handle, thread.get())) {
    return kZorWaitFailed;  // another join closed it meanwhile
  }
  if (exitCode != nullptr) {
    *exitCode = thread->ExitCode();
  }
  return 0;
}

}  // namespace

ZorThreadHandle ZorCreateThread(ZorThreadFunction function, void* argument,
                                ZorThreadPriority_t priority) {
  auto* record = static_cast<StartRecord*>(
      ZORMallocWithTracking(sizeof(StartRecord), "ZorCreateThread/data", "ZorThread", __LINE__));
  if (record == nullptr) {
    return nullptr;
  }
  *record = StartRecord{function, argument};
  ZorThreadHandle handle = StartThread(&RunStartRecord, record, priority);
  if (handle == nullptr) {
    // No thread was started, so nothing else will free the record.
    ZORFreeWithTracking(record);
  }
  return handle;
}

uint32_t ZorGetThreadId(ZorThreadHandle thread) {
  return HandleMap::Get().Id(thread);
}

int32_t ZorJoinThread(ZorThreadHandle thread, uint32_t* exitCode) {
  return Join(thread, std::nullopt, exitCode);
}

int32_t ZorJoinThreadWithTimeout(ZorThreadHandle thread, uint32_t milliseconds,
                                 uint32_t* exitCode) {
  return Join(thread, milliseconds, exitCode);
}

// Asks the thread to stop and waits for its end; it is not forced. A thread that names itself gets
// the request but does not wait. The handle stays open, so a join can still fetch the exit code.
void ZorKillThread(ZorThreadHandle handle) {
  std::shared_ptr<PlatformThread> thread = HandleMap::Get().Open(handle);
  if (!thread || !thread->RequestStop() || thread.get() == PlatformThread::Current()) {
    return;
  }
  if (!thread->WaitForEnd(kStopWarningMilliseconds)) {
    ZOR::LogFuncChannel(ThreadChannel(), ZOR::LOGTYPE_WARN, 0,
                        "Thread %u has not stopped after %u ms; still waiting for it", thread->Id(),
                        kStopWarningMilliseconds);
    thread->WaitForEnd(std::nullopt);
  }
}

bool ZorThreadStopRequested() {
  const PlatformThread* self = PlatformThread::Current();
  return self != nullptr && self->StopRequested();
}

void ZorThreadSleep(uint32_t milliseconds) {
  PlatformThread::SleepUnlessStopped(milliseconds);
}

uint32_t ZorGetCurrentThreadId() {
  return PlatformCurrentThreadId();
}

// A null handle means the calling thread; a closed or unknown one is ignored.
void ZorSetThreadName(ZorThreadHandle handle, const char* name) {
  if (name == nullptr) return;
  if (handle == nullptr) {
    PlatformSetCurrentThreadName(name);
    ZorRegisterThread(PlatformCurrentThreadId(), name);
    return;
  }
  if (std::shared_ptr<PlatformThread> thread = HandleMap::Get().Open(handle)) {
    thread->SetName(name);
    ZorRegisterThread(thread->Id(), name);
  }
}

bool ZorGetThreadTimes(int64_t& kernelTime, int64_t& userTime) {
  return PlatformThreadTimes(kernelTime, userTime);
}

bool ZorGetProcessTimes(int64_t& kernelTime, int64_t& userTime) {
  return PlatformProcessTimes(kernelTime, userTime);
}

bool ZorThread::Start(ZorThreadFunction entry, void* block) {
  m_handle = StartThread(entry, block, ZorThreadPriorityNormal);
  // After a failed start the handle is null, which the map never holds, so the id becomes 0.
  m_id = ZorGetThreadId(m_handle);
  return m_handle != nullptr;
}

ZorThread& ZorThread::operator=(ZorThread&& other) noexcept {
  if (m_handle != nullptr) {
    std::terminate();  // the held thread was neither waited for nor detached
  }
  // This object holds no thread here, so the swap leaves the other one empty and its destructor
  // does not terminate.
  Swap(other);
  return *this;
}

ZorThread::~ZorThread() {
  if (m_handle != nullptr) {
    std::terminate();
  }
}

// Ends with an empty object on every path, which the destructor requires. The join also fails if
// the handle was closed elsewhere; Detach then finds no open thread and just clears the fields.
void ZorThread::Wait() {
  if (m_handle == nullptr) return;
  if (ZorJoinThread(m_handle, nullptr) != 0) {
    Detach();  // the thread waited for itself: let it run on rather than keep it forever
    return;
  }
  m_handle = nullptr;
  m_id = 0;
}

void ZorThread::Detach() {
  if (m_handle == nullptr) return;
  // The local reference keeps the thread object alive after the map drops its own.
  if (std::shared_ptr<PlatformThread> thread = HandleMap::Get().Open(m_handle)) {
    thread->Detach();
    HandleMap::Get().Close(m_handle, thread.get());
  }
  m_handle = nullptr;
  m_id = 0;
}

void ZorSetThreadPriority(ZorThreadHandle thread, ZorThreadPriority_t priority) {
  if (thread == nullptr) return;
  // Closed handles are skipped, since a finished join or a detach has already dropped the thread.
  if (std::shared_ptr<PlatformThread> platformThread = HandleMap::Get().Open(thread)) {
    ApplyPriority(*platformThread, priority);
  }
}

void ZorSetThreadPriority(ZorThread& thread, ZorThreadPriority_t priority) {
  ZorSetThreadPriority(thread.Handle(), priority);
}
