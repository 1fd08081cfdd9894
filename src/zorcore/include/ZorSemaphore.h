// A counting semaphore with a real maximum: a release that would pass it fails and changes
// nothing. The default one is binary (count 0, maximum 1), so releases made while it is
// signalled are lost and a consumer that wakes once must drain everything queued.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "ZorExport.h"

class ZOR_API ZorSemaphore {
 public:
  ZorSemaphore() : ZorSemaphore(0, 1) {}
  // An initial count outside 0..maximum, or a maximum below 1, makes a semaphore on which
  // every operation fails (logged once at construction).
  ZorSemaphore(int32_t initialCount, int32_t maximumCount);
  ZorSemaphore(const ZorSemaphore&) = delete;
  ZorSemaphore& operator=(const ZorSemaphore&) = delete;

  // Takes one count, waiting as long as it takes; true when taken. A thread asked to stop
  // (ZorKillThread) is woken and gets false while no count is there, now and in every later wait.
  bool Wait();
  // Takes one count, waiting at most the given time; false on time-out, and for a thread asked
  // to stop (ZorThreadStopRequested tells the two apart).
  bool WaitFor(uint32_t milliseconds);
  // Adds one count; false when the count is already at the maximum.
  bool Release();

 private:
  std::mutex m_mutex;
  std::condition_variable_any m_available;  // its token-taking waits end on a stop request
  int32_t m_count;
  int32_t m_maximum;
  bool m_valid;
};
