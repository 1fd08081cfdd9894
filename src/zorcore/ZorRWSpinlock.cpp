/*
 * Contended paths of a reader-writer lock held in one 64-bit word: each tries to enter by
 * compare-exchange and yields the thread while entry is barred. Both return how often they
 * yielded.
 */
#include "ZorRWSpinlock.h"

#include "PlatformThread.h"

namespace Zor {

int RWSpinlock::readLockContended() {
  int yields = 0;
  uint64_t word = m_word.load(std::memory_order_relaxed);
  for (;;) {
    if (ReaderMayEnter(word)) {
      if (m_word.compare_exchange_weak(word, word + 1, std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
        return yields;
      }
      continue;  // the word changed under us: look again before yielding
    }
    PlatformYieldThread();
    ++yields;
    word = m_word.load(std::memory_order_relaxed);
  }
}

int RWSpinlock::writeLock() {
  int yields = 0;
  // Counting ourselves as waiting shuts out new readers from here on.
  uint64_t word =
      m_word.fetch_add(kOneWriterWaiting, std::memory_order_relaxed) + kOneWriterWaiting;
  for (;;) {
    // The low 32 bits carry the holders; other waiting writers are counted above them and do not
    // bar us.
    if (static_cast<uint32_t>(word) == 0) {
      // Swaps our waiting count for the hold in one exchange, which leaves no gap for a reader.
      const uint64_t taken = word - kOneWriterWaiting + kWriterHolds;
      if (m_word.compare_exchange_weak(word, taken, std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
        return yields;
      }
      continue;
    }
    PlatformYieldThread();
    ++yields;
    word = m_word.load(std::memory_order_relaxed);
  }
}

}  // namespace Zor
