// The fixed ring of message slots through which logging threads hand messages to a logger's
// sender thread. One slot always stays empty, so a ring of 128 slots holds 127 messages; the
// slot the sender took last is that empty one, so the sender reads it outside the lock while
// producers fill the others.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>

#include "LogBackendSupport.h"
#include "ZORMemory.h"

// Lock: anything with Lock() and Unlock().
template <class Slot, class Lock>
class LogMessageRing {
 public:
  template <class... LockArgs>
  LogMessageRing(uint32_t slotCount, const char* tag, const char* file, LockArgs&&... lockArgs)
      : m_lock(static_cast<LockArgs&&>(lockArgs)...), m_slotCount(slotCount) {
    const uint64_t bytes = static_cast<uint64_t>(slotCount) * sizeof(Slot);
    // A product beyond 32 bits asks for an impossible size, which fails.
    m_slots = static_cast<Slot*>(ZORMallocWithTracking(
        bytes > UINT32_MAX ? SIZE_MAX : static_cast<size_t>(bytes), tag, file, __LINE__));
    if (m_slots) memset(static_cast<void*>(m_slots), 0, static_cast<size_t>(bytes));
  }
  ~LogMessageRing() { ZORFreeWithTracking(m_slots); }
  LogMessageRing(const LogMessageRing&) = delete;
  LogMessageRing& operator=(const LogMessageRing&) = delete;

  bool IsValid() const { return m_slots != nullptr && m_slotCount > 1; }

  bool IsFull() {
    m_lock.Lock();
    const bool full = FullLocked();
    m_lock.Unlock();
    return full;
  }
  bool IsEmpty() {
    m_lock.Lock();
    const bool empty = EmptyLocked();
    m_lock.Unlock();
    return empty;
  }

  // Tests for room and claims the slot in one holding of the lock; fill(slot) runs under it and
  // sets every field the sender reads. False when the ring is full; senderSleeping tells
  // whether the sender must be woken for this message.
  template <class Fill>
  bool TryPush(Fill&& fill, bool& senderSleeping) {
    // A producer waiting for room looks without the lock, which the sender needs meanwhile.
    if (Next(m_writeIndex.load(std::memory_order_relaxed)) ==
        m_readIndex.load(std::memory_order_relaxed))
      return false;
    m_lock.Lock();
    if (FullLocked()) {
      m_lock.Unlock();
      return false;
    }
    const uint32_t write = m_writeIndex.load(std::memory_order_relaxed);
    fill(m_slots[write]);
    const uint32_t next = Next(write);
    m_writeIndex.store(next, std::memory_order_relaxed);
    senderSleeping = m_senderSleeping;
    m_lock.Unlock();
    // The first lines of the next message's slot (names, numbers and the start of the text),
    // claimed now, so that its copy does not wait for them under the lock.
    for (size_t offset = 0; offset < kPrefetchedBytes; offset += 64)
      __builtin_prefetch(reinterpret_cast<const char*>(&m_slots[next]) + offset, 1);
    return true;
  }

  // The sender, about to sleep: true when the ring is empty, and then every later push
  // reports it sleeping until its next Take. The two are decided under the lock, so no push
  // goes unnoticed and producers wake the sender only when it sleeps.
  bool PrepareToSleep() {
    m_lock.Lock();
    const bool empty = EmptyLocked();
    m_senderSleeping = empty;
    m_lock.Unlock();
    return empty;
  }

  // The next message, or null when empty. It stays untouched by producers until the next Take.
  const Slot* Take() {
    m_lock.Lock();
    m_senderSleeping = false;
    const Slot* slot = nullptr;
    const uint32_t read = m_readIndex.load(std::memory_order_relaxed);
    if (read != m_writeIndex.load(std::memory_order_relaxed)) {
      slot = &m_slots[read];
      m_readIndex.store(Next(read), std::memory_order_relaxed);
    }
    m_lock.Unlock();
    return slot;
  }

 private:
  // The index after this one, without a division.
  uint32_t Next(uint32_t index) const { return index + 1 == m_slotCount ? 0 : index + 1; }
  bool FullLocked() const {
    return Next(m_writeIndex.load(std::memory_order_relaxed)) ==
           m_readIndex.load(std::memory_order_relaxed);
  }
  bool EmptyLocked() const {
    return m_readIndex.load(std::memory_order_relaxed) ==
           m_writeIndex.load(std::memory_order_relaxed);
  }

  static constexpr size_t kPrefetchedBytes = sizeof(Slot) < 192 ? sizeof(Slot) : 192;

  Lock m_lock;
  uint32_t m_slotCount;
  // Changed only under the lock; atomic so that a waiting producer may look without it.
  std::atomic<uint32_t> m_writeIndex{0};
  std::atomic<uint32_t> m_readIndex{0};
  bool m_senderSleeping = false;
  Slot* m_slots = nullptr;
};

inline constexpr size_t kLogRingTextSize = 12'800;

// A queued message: the slot of the file and network loggers' rings. Everything but the text
// comes first, so that a short message fills the first lines of its slot only.
struct LogRingMessage {
  char facility[32];
  char object[32];
  int32_t type;
  uint32_t textLength;
  int64_t time;  // UTC, stamped when queued, in the logger's unit
  uint64_t sequence;
  char text[kLogRingTextSize];
};

// The producer's steps after the count: a non-empty text is copied into a slot (the length
// only, no padding of the whole field), waiting with yield() while the ring is full. True
// when the sender sleeps and must be woken.
template <class Ring, class Yield>
bool QueueLogMessage(Ring& ring, LoggerStatistics& statistics, std::atomic<uint64_t>& counter,
                     const ZorLogChannel_t& channel, ZOR::LogType type, int64_t time,
                     const char* text, Yield&& yield) {
  if (!text || !*text) return false;
  const size_t length = LogCutLength(text, kLogRingTextSize - 1);
  auto fill = [&](LogRingMessage& message) {
    CopyLogName(message.facility, channel.facility);
    CopyLogName(message.object, channel.object);
    message.type = type;
    message.time = time;
    memcpy(message.text, text, length);
    message.text[length] = '\0';
    message.textLength = static_cast<uint32_t>(length);
    // Every producer fills under the ring's lock, so the count needs no interlocked step.
    const uint64_t sequence = counter.load(std::memory_order_relaxed);
    counter.store(sequence + 1, std::memory_order_relaxed);
    message.sequence = sequence;
  };
  return PushWhenRoom(ring, statistics.bufferFull, fill, yield);
}

// The sender's checks of a taken message: a gap in the numbers is counted, a message of no
// known log type is counted and skipped (false).
inline bool CheckTakenMessage(const LogRingMessage& message, uint64_t& last,
                              LoggerStatistics& statistics) {
  if (message.sequence != last + 1) statistics.outOfOrder.Inc();
  last = message.sequence;
  if (IsLogType(message.type)) return true;
  statistics.dropped.Inc();
  return false;
}
