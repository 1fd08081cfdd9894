#include "ZorMutex.h"

#include "PlatformThread.h"

namespace Zor {

void CriticalSection::EnterContended(uint32_t self) {
  uint32_t word = m_word.load(std::memory_order_relaxed);
  for (uint32_t spin = 0; spin < m_spinCount; ++spin) {
    if (word == 0 && m_word.compare_exchange_weak(word, self, std::memory_order_acquire,
                                                  std::memory_order_relaxed)) {
      m_recursion = 1;
      return;
    }
    PlatformSpinPause();
    word = m_word.load(std::memory_order_relaxed);
  }
  for (;;) {
    if (word == 0) {
      // Taken with the flag set: other sleepers may remain, and the flag makes our Leave wake one.
      if (m_word.compare_exchange_weak(word, self | kWaiters, std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
        m_recursion = 1;
        return;
      }
      continue;
    }
    if ((word & kWaiters) == 0 &&
        !m_word.compare_exchange_weak(word, word | kWaiters, std::memory_order_relaxed,
                                      std::memory_order_relaxed)) {
      continue;
    }
    PlatformFutexWait(m_word, word | kWaiters);
    word = m_word.load(std::memory_order_relaxed);
  }
}

void CriticalSection::LeaveContended() {
  PlatformFutexWake(m_word, 1);
}

}  // namespace Zor

ZorMutex::ZorMutex(const char* owner, const char* member, uint32_t spinCount)
    : m_section(spinCount), m_owner(owner), m_member(member) {
  ZorRegisterMutex(this, owner, member);
}

ZorMutex::~ZorMutex() {
  // The registry must not keep the address (and possibly dead name texts) of a gone mutex.
  ZorUnregisterMutex(this);
}

void ZorMutex::LockReported(const std::source_location& where) {
  const auto line = static_cast<int32_t>(where.line());
  ZorTelemetryLockTry(this, where.file_name(), line);
  m_section.Enter();
  ZorTelemetryLockAcquired(this, where.file_name(), line);
}
