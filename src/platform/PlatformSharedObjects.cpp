// Shared objects on POSIX shared memory, futexes and robust pthread mutexes.
#include "PlatformSharedObjects.h"

#include <cerrno>
#include <cstdio>
#include <climits>
#include <cstring>
#include <ctime>
#include <new>

#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Kept per thread, so an Open on another thread cannot overwrite the reason before the caller
// reads it.
thread_local std::string t_lastRefusal;

std::string ObjectPath(const std::string& name) {
  return "/" + name;
}

// Expects a timeout that is not negative. With 1500 ms and a clock at 10 s plus 700,000,000 ns,
// the sum is 1,200,000,000 ns; its whole second is carried, giving 12 s and 200,000,000 ns. The
// carry matters because a timespec with a billion or more nanoseconds is invalid.
timespec MonotonicDeadline(int32_t timeoutMs) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  int64_t nanoseconds = now.tv_nsec + static_cast<int64_t>(timeoutMs % 1000) * 1'000'000;
  timespec deadline{now.tv_sec + timeoutMs / 1000 + nanoseconds / 1'000'000'000,
                    static_cast<long>(nanoseconds % 1'000'000'000)};
  return deadline;
}

int64_t RemainingMs(const timespec& deadline) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // The nanosecond difference may be negative and then reduces the seconds: from 4.9 s to 5.2 s is
  // 1000 - 700 = 300 ms.
  return (deadline.tv_sec - now.tv_sec) * 1000 + (deadline.tv_nsec - now.tv_nsec) / 1'000'000;
}

}  // namespace

PlatformSharedMemory::CreateResult PlatformSharedMemory::Create(const std::string& name,
                                                                size_t size) {
  Close();
  const std::string path = ObjectPath(name);
  const int fd = shm_open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return errno == EEXIST ? CreateResult::alreadyExists : CreateResult::failed;
  // On success Map takes over the descriptor. On failure it is still ours to close, and the name
  // must go too, or the next Create would report alreadyExists for an unusable object.
  if (ftruncate(fd, static_cast<off_t>(size)) != 0 || !Map(fd, size)) {
    close(fd);
    shm_unlink(path.c_str());
    return CreateResult::failed;
  }
  return CreateResult::created;
}

const std::string& PlatformSharedMemory::LastRefusal() {
  return t_lastRefusal;
}

bool PlatformSharedMemory::Open(const std::string& name) {
  Close();
  // Cleared before the object is looked up, so a missing object is not reported with the reason of
  // an earlier call.
  t_lastRefusal.clear();
  const std::string path = ObjectPath(name);
  const int fd = shm_open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0);
  if (fd < 0) return false;
  struct stat facts {};
  // The facts come from the open descriptor, not the name, so they describe the very object that
  // is mapped below even if the name is replaced meanwhile.
  if (fstat(fd, &facts) != 0) {
    close(fd);
    return false;
  }
  // Another user's object, or one others may write, could be made to say anything.
  if (facts.st_uid != geteuid() || (facts.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    char text[160];
    std::snprintf(text, sizeof text, "shared object %s belongs to user %u with mode %04o, refused",
                  path.c_str(), static_cast<unsigned>(facts.st_uid),
                  static_cast<unsigned>(facts.st_mode & 07777));
    t_lastRefusal = text;
    close(fd);
    return false;
  }
  // A creator sets the size only after the name exists, so an object can be found with size 0;
  // that counts as a failed open, and a later attempt may succeed.
  if (facts.st_size > 0 && Map(fd, static_cast<size_t>(facts.st_size))) return true;
  close(fd);
  return false;
}

bool PlatformSharedMemory::Shrunk() const {
  struct stat facts {};
  // A failed fstat counts as shrunk, since the size can no longer be confirmed. With nothing open
  // the answer is false.
  return m_fd >= 0 && (fstat(m_fd, &facts) != 0 || facts.st_size < static_cast<off_t>(m_size));
}

// Members change only on success, and both callers run Close first, so no earlier mapping is lost.
// On false the caller still owns fd.
bool PlatformSharedMemory::Map(int fd, size_t size) {
  void* view = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (view == MAP_FAILED) return false;
  m_data = static_cast<uint8_t*>(view);
  m_size = size;
  m_fd = fd;
  return true;
}

// Resetting the members makes a second call harmless, which the destructor relies on after an
// explicit Close.
void PlatformSharedMemory::Close() {
  if (m_data) munmap(m_data, m_size);
  if (m_fd >= 0) close(m_fd);
  m_data = nullptr;
  m_size = 0;
  m_fd = -1;
}

void PlatformSharedMemory::Unlink(const std::string& name) {
  shm_unlink(ObjectPath(name).c_str());
}

bool PlatformNamedMutex::Create(const std::string& name) {
  if (m_memory.Create(name, kPlatformNamedMutexSize) != PlatformSharedMemory::CreateResult::created)
    return false;
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  // Process sharing lets other processes lock through their own mappings. The robust attribute
  // makes the death of an owner show up as EOWNERDEAD in Lock; otherwise waiters would block
  // forever.
  pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
  const bool made = pthread_mutex_init(new (m_memory.Data()) pthread_mutex_t, &attributes) == 0;
  pthread_mutexattr_destroy(&attributes);
  if (!made) {
    m_memory.Close();
    PlatformSharedMemory::Unlink(name);
  }
  return made;
}

bool PlatformNamedMutex::Open(const std::string& name) {
  if (!m_memory.Open(name)) return false;
  if (m_memory.Size() < sizeof(pthread_mutex_t)) {
    m_memory.Close();
    return false;
  }
  return true;
}

PlatformNamedMutex::LockResult PlatformNamedMutex::Lock(int32_t timeoutMs) {
  if (!m_memory.IsMapped()) return LockResult::failed;
  auto* mutex = reinterpret_cast<pthread_mutex_t*>(m_memory.Data());
  // A free mutex is taken without reading the clock, and a timeout of 0 still gets it. This call
  // can also report a dead owner, which is handled together with the waiting paths below.
  int result = pthread_mutex_trylock(mutex);
  if (result == EBUSY) {
    if (timeoutMs < 0) {
      result = pthread_mutex_lock(mutex);
    } else {
      const timespec deadline = MonotonicDeadline(timeoutMs);
#if defined(__SANITIZE_THREAD__)
      // ThreadSanitizer does not see pthread_mutex_clocklock: it polls instead.
      while ((result = pthread_mutex_trylock(mutex)) == EBUSY && RemainingMs(deadline) > 0)
        usleep(100);
      if (result == EBUSY) result = ETIMEDOUT;
#else
      result = pthread_mutex_clocklock(mutex, CLOCK_MONOTONIC, &deadline);
#endif
    }
  }
  if (result == EOWNERDEAD) {
    // Without this step, unlocking would leave the mutex permanently unusable. The caller gets the
    // same result as for a normal lock, so it is not told that the shared data may be half
    // updated.
    pthread_mutex_consistent(mutex);
    return LockResult::acquired;
  }
  if (result == 0) return LockResult::acquired;
  return result == ETIMEDOUT ? LockResult::timedOut : LockResult::failed;
}

// Must run on the thread that holds the lock. An error from the unlock is not reported.
void PlatformNamedMutex::Unlock() {
  if (m_memory.IsMapped())
    pthread_mutex_unlock(reinterpret_cast<pthread_mutex_t*>(m_memory.Data()));
}

bool PlatformNamedEvent::Create(const std::string& name) {
  // The new object is zero-filled, and zero is the reset state, so the word needs no
  // initialisation before others open it.
  return m_memory.Create(name, kPlatformNamedEventSize) ==
         PlatformSharedMemory::CreateResult::created;
}

bool PlatformNamedEvent::Open(const std::string& name) {
  if (!m_memory.Open(name)) return false;
  if (m_memory.Size() < kPlatformNamedEventSize) {
    m_memory.Close();
    return false;
  }
  return true;
}

// Valid only while mapped; each caller tests that first.
std::atomic<uint32_t>* PlatformNamedEvent::Word() const {
  return reinterpret_cast<std::atomic<uint32_t>*>(m_memory.Data());
}

void PlatformNamedEvent::Set() {
  if (!m_memory.IsMapped()) return;
  // The store must come before the wake. A waiter that read 0 but is not yet asleep is then turned
  // back by the kernel, which compares the word with 0 again before sleeping.
  Word()->store(1, std::memory_order_seq_cst);
  syscall(SYS_futex, Word(), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

void PlatformNamedEvent::Reset() {
  if (m_memory.IsMapped()) Word()->store(0, std::memory_order_seq_cst);
}

bool PlatformNamedEvent::IsSet() const {
  return m_memory.IsMapped() && Word()->load(std::memory_order_seq_cst) != 0;
}

bool PlatformNamedEvent::Wait(int32_t timeoutMs) {
  if (!m_memory.IsMapped()) return false;
  const timespec deadline = MonotonicDeadline(timeoutMs < 0 ? 0 : timeoutMs);
  // The word alone decides. A futex call can return because of a signal, a changed word or a
  // timeout, so each return leads to a fresh test, and the fixed deadline keeps repeats from
  // extending the wait.
  while (Word()->load(std::memory_order_seq_cst) == 0) {
    timespec relative{};
    timespec* limit = nullptr;
    if (timeoutMs >= 0) {
      const int64_t remaining = RemainingMs(deadline);
      // Reached only while the word is 0, so a timeout of 0 is a plain test that never sleeps.
      if (remaining <= 0) return false;
      relative = {static_cast<time_t>(remaining / 1000),
                  static_cast<long>(remaining % 1000) * 1'000'000};
      limit = &relative;
    }
    // FUTEX_WAIT's relative time-out runs on CLOCK_MONOTONIC.
    syscall(SYS_futex, Word(), FUTEX_WAIT, 0, limit, nullptr, 0);
  }
  return true;
}
