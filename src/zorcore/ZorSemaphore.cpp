/*
 * Counting semaphore on a mutex and a condition that also ends its wait on a stop request: Release
 * adds one up to the maximum and wakes one waiter, Wait and WaitFor take one away. Counts rejected
 * by the constructor make these calls return false at once.
 */
#include "ZorSemaphore.h"

#include <chrono>

#include "PlatformThread.h"
#include "ZorLog.h"

ZorSemaphore::ZorSemaphore(int32_t initialCount, int32_t maximumCount)
    : m_count(initialCount),
      m_maximum(maximumCount),
      m_valid(maximumCount >= 1 && initialCount >= 0 && initialCount <= maximumCount) {
  if (!m_valid) {
    ZOR::LogFunc(ZOR::LOGTYPE_ERR, 0, "ZorSemaphore: invalid counts (initial %d, maximum %d)",
                 initialCount, maximumCount);
  }
}

bool ZorSemaphore::Wait() {
  if (!m_valid) return false;
  std::unique_lock lock(m_mutex);
  // The result is the predicate's value, so a stop request that finds a count available still
  // takes it.
  if (!m_available.wait(lock, PlatformCurrentStopToken(), [&] { return m_count > 0; })) {
    return false;  // stopped
  }
  --m_count;
  return true;
}

bool ZorSemaphore::WaitFor(uint32_t milliseconds) {
  if (!m_valid) return false;
  std::unique_lock lock(m_mutex);
  // False covers both a timeout and a stop; 0 milliseconds makes this a poll.
  if (!m_available.wait_for(lock, PlatformCurrentStopToken(),
                            std::chrono::milliseconds(milliseconds), [&] { return m_count > 0; })) {
    return false;
  }
  --m_count;
  return true;
}

bool ZorSemaphore::Release() {
  if (!m_valid) return false;
  // Notified under the lock: a waiter that wakes may destroy the semaphore right away.
  std::lock_guard lock(m_mutex);
  if (m_count >= m_maximum) return false;
  ++m_count;
  m_available.notify_one();
  return true;
}
