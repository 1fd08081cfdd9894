/*
 * Runs threads behind a start gate and offers futex, naming, priority, stop and CPU time helpers.
 * A thread record moves through the phases starting, idKnown, released and ended, guarded by its
 * mutex and announced on its condition variable. Create returns once the new thread has published
 * its id, and the entry runs only after Release. The running thread holds a reference to its own
 * record, so callers may drop theirs early. Stopping is cooperative: RequestStop raises a token
 * that the entry and its waits must observe.
 */
#include "PlatformThread.h"

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <thread>

namespace {

// Set only while an entry runs; null on threads that Create did not start.
thread_local PlatformThread* t_currentThread = nullptr;

// 1 s and 250,000 us give 12,500,000 units.
int64_t To100ns(const timeval& time) {
  return static_cast<int64_t>(time.tv_sec) * 10'000'000 + static_cast<int64_t>(time.tv_usec) * 10;
}

bool UsageTimes(int who, int64_t& kernelTime, int64_t& userTime) {
  rusage usage{};
  if (getrusage(who, &usage) != 0) {
    return false;
  }
  kernelTime = To100ns(usage.ru_stime);
  userTime = To100ns(usage.ru_utime);
  return true;
}

}  // namespace

uint32_t PlatformCurrentThreadId() {
  // Constant-initialised, so reading it needs no per-thread initialisation check.
  static thread_local uint32_t s_id = 0;
  if (s_id == 0) [[unlikely]] {
    s_id = static_cast<uint32_t>(gettid());
  }
  return s_id;
}

void PlatformYieldThread() {
  sched_yield();
}

// The futex call works on a plain 32-bit word, so the casts below need the atomic to be exactly
// that.
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
              std::atomic<uint32_t>::is_always_lock_free);

// Sleeps only if the word still holds expected when the kernel checks it. It can also return
// early, for example on a signal, and reports nothing, so callers must test the word again in a
// loop.
void PlatformFutexWait(std::atomic<uint32_t>& word, uint32_t expected) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr,
          nullptr, 0);
}

// Wakes at most count waiters. Change the word before calling, or a waiter will see the old value
// and sleep again.
void PlatformFutexWake(std::atomic<uint32_t>& word, int count) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, count, nullptr,
          nullptr, 0);
}

std::shared_ptr<PlatformThread> PlatformThread::Create(Entry entry, void* argument, int* error) {
  std::shared_ptr<PlatformThread> thread(new (std::nothrow) PlatformThread(entry, argument));
  if (!thread) {
    if (error != nullptr) *error = ENOMEM;
    return nullptr;
  }
  // Set before pthread_create, since the new thread may run at once and takes this reference over.
  // On failure it must be reset, or the record would keep itself alive.
  thread->m_selfWhileRunning = thread;
  const int result = pthread_create(&thread->m_pthread, nullptr, &Trampoline, thread.get());
  if (result != 0) {
    thread->m_selfWhileRunning.reset();
    // There is no thread to join or detach, so the destructor must leave the handle alone.
    thread->m_reaped = true;
    if (error != nullptr) *error = result;
    return nullptr;
  }
  // The start gate: the new thread publishes its id, then waits for Release.
  std::unique_lock lock(thread->m_mutex);
  thread->m_changed.wait(lock, [&] { return thread->m_phase != Phase::starting; });
  return thread;
}

void* PlatformThread::Trampoline(void* raw) {
  auto* thread = static_cast<PlatformThread*>(raw);
  std::shared_ptr<PlatformThread> self;  // keeps the record alive until this thread is done with it
  {
    std::unique_lock lock(thread->m_mutex);
    self = std::move(thread->m_selfWhileRunning);
    thread->m_id = PlatformCurrentThreadId();
    thread->m_phase = Phase::idKnown;
    thread->m_changed.notify_all();
    // Only Release opens the gate; a stop request does not, so a thread that is never released
    // stays here.
    thread->m_changed.wait(lock, [&] { return thread->m_phase == Phase::released; });
  }
  t_currentThread = thread;
  const uint32_t exitCode = thread->m_entry(thread->m_argument);
  t_currentThread = nullptr;
  {
    std::lock_guard lock(thread->m_mutex);
    // A stopped thread ends with 0, as a terminated one would.
    thread->m_exitCode = thread->StopRequested() ? 0 : exitCode;
    thread->m_phase = Phase::ended;
  }
  // The mutex must not be taken again after the ended phase is set: ReapLocked joins this thread
  // while holding it.
  thread->m_changed.notify_all();
  return nullptr;
}

PlatformThread* PlatformThread::Current() {
  return t_currentThread;
}

// May run on the thread itself when it drops the last reference, so it detaches instead of
// joining.
PlatformThread::~PlatformThread() {
  if (!m_reaped) {
    pthread_detach(m_pthread);
  }
}

void PlatformThread::Release() {
  {
    std::lock_guard lock(m_mutex);
    // A second call, or one after the end, does nothing.
    if (m_phase != Phase::idKnown) return;
    m_phase = Phase::released;
  }
  m_changed.notify_all();
}

void PlatformThread::ReapLocked() {
  if (!m_reaped) {
    // The entry has returned; the join only collects the thread's last steps.
    pthread_join(m_pthread, nullptr);
    m_reaped = true;
  }
}

// No value waits without limit; 0 only checks. After a timeout the thread is not joined and can be
// waited for again. A detached thread can be waited for too, since the phase tells its end and the
// join is skipped.
bool PlatformThread::WaitForEnd(std::optional<uint32_t> milliseconds) {
  std::unique_lock lock(m_mutex);
  const auto ended = [&] { return m_phase == Phase::ended; };
  if (!milliseconds) {
    m_changed.wait(lock, ended);
  } else if (!m_changed.wait_for(lock, std::chrono::milliseconds(*milliseconds), ended)) {
    return false;
  }
  ReapLocked();
  return true;
}

bool PlatformThread::HasEnded() {
  std::lock_guard lock(m_mutex);
  return m_phase == Phase::ended;
}

// Meaningful only once the thread has ended.
uint32_t PlatformThread::ExitCode() {
  std::lock_guard lock(m_mutex);
  return m_exitCode;
}

// True means the request was made, not that the thread has seen it: it may end just after the lock
// is dropped.
bool PlatformThread::RequestStop() {
  {
    std::lock_guard lock(m_mutex);
    if (m_phase == Phase::ended) return false;
  }
  // Outside the lock: the request runs the wake-ups of the waits the thread is parked in.
  m_stop.request_stop();
  return true;
}

std::stop_token PlatformCurrentStopToken() {
  const PlatformThread* self = t_currentThread;
  // An empty token never reports a stop, so other threads can use the same waits.
  return self != nullptr ? self->StopToken() : std::stop_token();
}

void PlatformThread::Detach() {
  std::lock_guard lock(m_mutex);
  if (!m_reaped) {
    pthread_detach(m_pthread);
    m_reaped = true;
  }
}

int PlatformThread::SetName(const char* name) {
  char cut[kPlatformThreadNameMax + 1];
  PlatformCutThreadName(name, cut);
  // While the entry has not returned the thread exists, whether detached or not.
  std::lock_guard lock(m_mutex);
  if (m_phase == Phase::ended) return ESRCH;
  return pthread_setname_np(m_pthread, cut);
}

int PlatformThread::SetNice(int nice) {
  // Under the lock, so a kernel id reused after this thread's end is never touched.
  std::lock_guard lock(m_mutex);
  if (m_phase == Phase::ended) return ESRCH;
  // On Linux a thread id here changes that one thread, not the whole process.
  return setpriority(PRIO_PROCESS, m_id, nice) == 0 ? 0 : errno;
}

// Returns true if a stop was requested, even one that arrives as the time runs out. Threads
// without a record sleep the full time and get false.
bool PlatformThread::SleepUnlessStopped(uint32_t milliseconds) {
  PlatformThread* self = t_currentThread;
  if (milliseconds == 0) {
    PlatformYieldThread();
    return self != nullptr && self->StopRequested();
  }
  if (self == nullptr) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    return false;
  }
  std::mutex mutex;
  // Nobody notifies this variable; the wait ends by timeout or through the stop token.
  std::condition_variable_any never;
  std::unique_lock lock(mutex);
  never.wait_for(lock, self->StopToken(), std::chrono::milliseconds(milliseconds),
                 [] { return false; });
  return self->StopRequested();
}

int PlatformSetCurrentThreadName(const char* name) {
  char cut[kPlatformThreadNameMax + 1];
  PlatformCutThreadName(name, cut);
  return pthread_setname_np(pthread_self(), cut);
}

void PlatformCutThreadName(const char* name, char (&out)[kPlatformThreadNameMax + 1]) {
  // Looking one byte past the limit is enough to tell that the name is too long. A null name
  // becomes an empty one.
  size_t length = name == nullptr ? 0 : strnlen(name, kPlatformThreadNameMax + 1);
  if (length > kPlatformThreadNameMax) {
    length = kPlatformThreadNameMax;
    // The first byte left out must start a character, not continue one.
    while (length > 0 && (static_cast<unsigned char>(name[length]) & 0xC0) == 0x80) {
      // If the limit falls inside the two bytes C3 A9, name[length] is A9, so C3 is dropped as
      // well.
      --length;
    }
  }
  if (length > 0) memcpy(out, name, length);
  out[length] = '\0';
}

int PlatformProcessBaseNice() {
  static const int s_baseNice = [] {
    // -1 is a valid nice value, so only errno tells a failure, and it must be cleared first. The
    // result is kept from the first call on; later changes are not seen.
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
    return errno == 0 ? nice : 0;
  }();
  return s_baseNice;
}

bool PlatformThreadTimes(int64_t& kernelTime, int64_t& userTime) {
  return UsageTimes(RUSAGE_THREAD, kernelTime, userTime);
}

bool PlatformProcessTimes(int64_t& kernelTime, int64_t& userTime) {
  return UsageTimes(RUSAGE_SELF, kernelTime, userTime);
}
