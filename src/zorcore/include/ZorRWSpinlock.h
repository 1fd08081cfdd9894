// A reader/writer lock for very short sections. Waiting spins by yielding the processor and
// never blocks in the kernel. Writers have preference: while one waits, no new reader enters,
// even if readers hold the lock. Not recursive in either mode, no fairness among writers.
#pragma once

#include <atomic>
#include <cstdint>

#include "ZorExport.h"

namespace Zor {

class ZOR_API RWSpinlock {
 public:
  RWSpinlock() noexcept = default;
  RWSpinlock(const RWSpinlock&) = delete;
  RWSpinlock& operator=(const RWSpinlock&) = delete;

  // Take the lock for reading / writing; both return the number of yields spent waiting.
  int readLock() {
    uint64_t word = m_word.load(std::memory_order_relaxed);
    if (ReaderMayEnter(word) &&
        m_word.compare_exchange_weak(word, word + 1, std::memory_order_acquire,
                                     std::memory_order_relaxed)) {
      return 0;
    }
    return readLockContended();
  }
  int writeLock();
  // Releases one read hold or the write hold. On a free lock it does nothing.
  void unlock() {
    uint64_t word = m_word.load(std::memory_order_relaxed);
    for (;;) {
      const uint32_t holders = static_cast<uint32_t>(word);
      if (holders == 0) return;
      const uint64_t next = holders == kWriterHolds ? word - kWriterHolds : word - 1;
      if (m_word.compare_exchange_weak(word, next, std::memory_order_release,
                                       std::memory_order_relaxed))
        return;
    }
  }

  // Threads inside writeLock still waiting for the lock.
  int32_t writersWaiting() const {
    return static_cast<int32_t>(m_word.load(std::memory_order_relaxed) >> 32);
  }
  // 0 free, n > 0 held by n readers, -1 held by a writer.
  int32_t state() const {
    return static_cast<int32_t>(static_cast<uint32_t>(m_word.load(std::memory_order_relaxed)));
  }

 private:
  static constexpr uint64_t kOneWriterWaiting = uint64_t{1} << 32;
  static constexpr uint32_t kWriterHolds = 0xFFFFFFFFu;  // state -1

  // Readers enter only when no writer waits and the state is 0 or more: one test of the word.
  static bool ReaderMayEnter(uint64_t word) { return word < 0x7FFFFFFFu; }
  int readLockContended();

  // Writers waiting in the high half, the state in the low half: one word, so a reader's check
  // for waiting writers and its entry are a single atomic step.
  std::atomic<uint64_t> m_word{0};
};

// One hold of the lock for a scope; release gives it back early, once.
class ZOR_API RWSpinlockScopedHold {
 public:
  RWSpinlockScopedHold(const RWSpinlockScopedHold&) = delete;
  RWSpinlockScopedHold& operator=(const RWSpinlockScopedHold&) = delete;
  ~RWSpinlockScopedHold() { release(); }
  void release() {
    if (m_held) {
      m_lock->unlock();
      m_held = false;
    }
  }

 protected:
  explicit RWSpinlockScopedHold(RWSpinlock& lock) : m_lock(&lock) {}

 private:
  RWSpinlock* m_lock;
  bool m_held = true;
};

// Holds the read side for the scope.
class ZOR_API RWSpinlockReadScoped : public RWSpinlockScopedHold {
 public:
  explicit RWSpinlockReadScoped(RWSpinlock& lock) : RWSpinlockScopedHold(lock) { lock.readLock(); }
};

// Holds the write side for the scope.
class ZOR_API RWSpinlockWriteScoped : public RWSpinlockScopedHold {
 public:
  explicit RWSpinlockWriteScoped(RWSpinlock& lock) : RWSpinlockScopedHold(lock) {
    lock.writeLock();
  }
};

}  // namespace Zor
