// Recursive locks: the bare critical section, the named ZorMutex that shows in the profiler as
// "owner/member", and their scope guards.
#pragma once

#include <atomic>
#include <cstdint>
#include <source_location>

#include "PlatformThread.h"
#include "ZorExport.h"
#include "ZorTelemetryHooks.h"

namespace Zor {

// A recursive lock: its owner may enter again and must leave as often as it entered; a Leave by
// a thread that does not own it does nothing. With a spin count, a contended Enter first
// retries that many times before it sleeps in the kernel.
class ZOR_API CriticalSection {
 public:
  explicit constexpr CriticalSection(uint32_t spinCount = 0) noexcept : m_spinCount(spinCount) {}
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;

  void Enter() {
    const uint32_t self = PlatformCurrentThreadId();
    uint32_t word = 0;
    if (m_word.compare_exchange_strong(word, self, std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
      m_recursion = 1;
    } else if ((word & kOwnerMask) == self) {
      ++m_recursion;
    } else {
      EnterContended(self);
    }
  }
  void Leave() {
    if ((m_word.load(std::memory_order_relaxed) & kOwnerMask) != PlatformCurrentThreadId()) {
      return;
    }
    if (--m_recursion == 0 && (m_word.exchange(0, std::memory_order_release) & kWaiters) != 0) {
      LeaveContended();
    }
  }

 private:
  // The word holds the owner's kernel thread id (below 2^22 on Linux), or 0 when free, plus a
  // flag for threads that may sleep on it. Only the owner finds its own id there, so the owner
  // test is a plain read; taking and leaving are one atomic operation each when uncontended.
  static constexpr uint32_t kWaiters = 0x80000000u;
  static constexpr uint32_t kOwnerMask = ~kWaiters;

  void EnterContended(uint32_t self);
  void LeaveContended();

  std::atomic<uint32_t> m_word{0};
  uint32_t m_recursion = 0;
  uint32_t m_spinCount;
};

// Enters a critical section for the scope; release leaves it early, once.
class ZOR_API CriticalLockScoped {
 public:
  explicit CriticalLockScoped(CriticalSection& section) : m_section(&section) { section.Enter(); }
  CriticalLockScoped(const CriticalLockScoped&) = delete;
  CriticalLockScoped& operator=(const CriticalLockScoped&) = delete;
  ~CriticalLockScoped() { release(); }

  void release() {
    if (m_held) {
      m_section->Leave();
      m_held = false;
    }
  }

 private:
  CriticalSection* m_section;
  bool m_held = true;
};

}  // namespace Zor

// A recursive mutex with a two-part name (owner and member, e.g. "MemoryTracker"/"m_mutex"),
// registered for diagnostics. The names are not copied: pass literals or texts that outlive it.
// Without a Telemetry library loaded, the lock events cost one pointer test each.
class ZOR_API ZorMutex {
 public:
  ZorMutex(const char* owner, const char* member, uint32_t spinCount = 0);
  ~ZorMutex();
  ZorMutex(const ZorMutex&) = delete;
  ZorMutex& operator=(const ZorMutex&) = delete;

  void Lock(std::source_location where = std::source_location::current()) {
    if (ZorTelemetryIsLoaded()) [[unlikely]] {
      LockReported(where);
      return;
    }
    m_section.Enter();
  }
  void Unlock() {
    m_section.Leave();
    if (ZorTelemetryIsLoaded()) [[unlikely]] {
      ZorTelemetryLockReleased(this);
    }
  }

  const char* Owner() const { return m_owner; }
  const char* Member() const { return m_member; }

 private:
  void LockReported(const std::source_location& where);

  Zor::CriticalSection m_section;
  const char* m_owner;
  const char* m_member;
};

// Locks a ZorMutex for the scope; Release unlocks early, once.
class ZOR_API ZorMutexScoped {
 public:
  explicit ZorMutexScoped(ZorMutex& mutex,
                          std::source_location where = std::source_location::current())
      : m_mutex(&mutex) {
    mutex.Lock(where);
  }
  ZorMutexScoped(const ZorMutexScoped&) = delete;
  ZorMutexScoped& operator=(const ZorMutexScoped&) = delete;
  ~ZorMutexScoped() { Release(); }

  void Release() {
    if (!m_released) {
      m_released = true;
      m_mutex->Unlock();
    }
  }

 private:
  ZorMutex* m_mutex;
  bool m_released = false;
};
