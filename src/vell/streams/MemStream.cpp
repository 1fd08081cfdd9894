// The memory stream. Ends and targets stay within the signed 32-bit range the interface
// reports, and a buffer handed out by LockData never moves while it is locked.
#include "streams/MemStream.h"

#include <cstring>

#include "ZORMemory.h"
#include "ZorLog.h"
#include "python/VellModuleRegistry.h"

// Keeps a byte buffer with a size, a capacity and one position shared by reading and writing,
// which never lies beyond the size. Writes and seeks past the end extend the size through
// ReachesEnd, which relies on Grow for the memory; Resize calls Grow directly. SetBuffer replaces
// the buffer and settles who owns it, and that decides whether the stream may grow or free it. A
// lock stops reallocation until UnlockData or a new buffer ends it.
VELL_DEFINE_CLASS(MemStream, "vell", "MemStream", "A memory stream") {
  c.Interface<IVellMemStream>();
  c.Interface<ICacheable>();
  c.Interface<IVellStream>();
  c.Member("size", &MemStream::m_size, Ve::VarInt, Ve::EditRead, "size");
  c.Member("pos", &MemStream::m_position, Ve::VarInt, Ve::EditRead, "position");
}

namespace {

constexpr const char* kTag = "MemStream/mData";
constexpr const char* kSource = "VellMemStream";
// Held in 64 bits so that sums of a position and a count are compared before they can wrap.
constexpr uint64_t kMaxEnd = INT32_MAX;
constexpr const char* kLockedText = "Cannot resize locked stream.";

using MemStreamObject = RootRefLockWR<MemStream>;
VellRegisterClass s_registration(VELL_CLASS_REGISTRATION(MemStreamObject, 0));

[[gnu::cold]] void LogError(const char* text) {
  ZOR::LogFuncChannel(ZorGetDefaultLogChannel(), ZOR::LOGTYPE_ERR, 0, "%s", text);
}

[[gnu::cold]] void LogSeekOutside(int64_t target) {
  ZOR::LogFuncChannel(ZorGetDefaultLogChannel(), ZOR::LOGTYPE_ERR, 0,
                      "Couldn't seek to %lld: outside the stream's positions 0 to %lld",
                      static_cast<long long>(target), static_cast<long long>(kMaxEnd));
}

[[gnu::cold]] void LogCouldntAlloc(uint64_t bytes) {
  ZOR::LogFuncChannel(ZorGetDefaultLogChannel(), ZOR::LOGTYPE_ERR, 0, "Couldn't alloc %d bytes.",
                      static_cast<int32_t>(bytes));
}

[[gnu::cold]] void LogCouldntRealloc(uint64_t bytes) {
  ZOR::LogFuncChannel(ZorGetDefaultLogChannel(), ZOR::LOGTYPE_ERR, 0, "Couldn't realloc %d bytes.",
                      static_cast<int32_t>(bytes));
}

}  // namespace

MemStream::~MemStream() {
  if (!m_provided) ZORFreeWithTracking(mData);
}

int32_t MemStream::Read(void* buffer, int32_t count) {
  // Can't go below zero, since the position never passes the size. A negative count or one that is
  // too large reads what is left: at position 7 of 10, a count of 5 copies 3 bytes.
  const uint32_t left = m_size - m_position;
  const uint32_t copied =
      (count >= 0 && static_cast<uint32_t>(count) <= left) ? static_cast<uint32_t>(count) : left;
  if (copied) std::memcpy(buffer, mData + m_position, copied);
  m_position += copied;
  return static_cast<int32_t>(copied);
}

int32_t MemStream::Write(const void* buffer, int32_t count) {
  if (count < 0) return -1;
  const uint64_t end = uint64_t{m_position} + static_cast<uint32_t>(count);
  // A refused extension returns before anything is copied, leaving contents, size and position as
  // they were.
  if (end > m_size && !ReachesEnd(end)) return -1;
  if (count) std::memcpy(mData + m_position, buffer, static_cast<uint32_t>(count));
  m_position = static_cast<uint32_t>(end);
  return count;
}

int32_t MemStream::Seek(int32_t offset, int32_t origin) {
  const int64_t base = origin == 0 ? 0 : origin == 1 ? int64_t{m_position} : int64_t{m_size};
  // From the end, the offset counts backwards: with size 10, an offset of 3 leads to 7, and a
  // negative one leads past the end.
  const int64_t target = origin == 0 || origin == 1 ? base + offset : base - offset;
  if (target < 0 || static_cast<uint64_t>(target) > kMaxEnd) [[unlikely]] {
    LogSeekOutside(target);
    return -1;
  }
  // Seeking past the end extends the stream at once, without waiting for a write.
  if (static_cast<uint64_t>(target) > m_size && !ReachesEnd(static_cast<uint64_t>(target)))
    return -1;
  m_position = static_cast<uint32_t>(target);
  return static_cast<int32_t>(target);
}

bool MemStream::ReachesEnd(uint64_t end) {
  if (end > kMaxEnd || !Grow(end)) return false;
  m_size = static_cast<uint32_t>(end);
  return true;
}

bool MemStream::Grow(uint64_t size) {
  if (size <= m_capacity) return true;
  if (m_provided) {
    LogError("Couldn't grow a provided buffer.");
    return false;
  }
  // Checked only after the capacity test, so a locked stream can still extend into bytes it
  // already has, as the block does not move.
  if (m_locked) {
    LogError(kLockedText);
    return false;
  }
  // Doubling keeps repeated small writes from reallocating each time: from 100, a need of 130
  // gives 200, and a need of 500 gives 500.
  uint64_t capacity = std::max<uint64_t>(uint64_t{m_capacity} * 2, size);
  if (capacity > kMaxEnd) capacity = std::max<uint64_t>(kMaxEnd, size);
  void* grown = ZORReallocWithTracking(mData, capacity, kTag, kSource, __LINE__);
  // When the generous size can't be had, the exact need is tried before giving up.
  if (!grown && capacity > size) {
    capacity = size;
    grown = ZORReallocWithTracking(mData, capacity, kTag, kSource, __LINE__);
  }
  if (!grown) {
    LogCouldntRealloc(capacity);
    return false;
  }
  mData = static_cast<char*>(grown);
  m_capacity = static_cast<uint32_t>(capacity);
  return true;
}

// The size hint is ignored. The lock is a flag, not a count, so one UnlockData ends it however
// often it was taken.
bool MemStream::LockData(void** data, int32_t) {
  *data = mData;
  m_locked = true;
  return true;
}

bool MemStream::UnlockData() {
  m_locked = false;
  return true;
}

// A null buffer asks the stream to allocate its own. That happens before the old buffer is freed,
// so a failure leaves the stream unchanged.
bool MemStream::SetBuffer(void* buffer, uint32_t size) {
  if (size > kMaxEnd) {
    LogCouldntAlloc(size);
    return false;
  }
  const bool owned = buffer == nullptr;
  if (owned) {
    // At least one byte is requested, so a null result can only mean failure.
    buffer = ZORMallocWithTracking(size ? size : 1, kTag, kSource, __LINE__);
    if (!buffer) {
      LogCouldntAlloc(size);
      return false;
    }
  }
  if (!m_provided) ZORFreeWithTracking(mData);
  mData = static_cast<char*>(buffer);
  m_size = size;
  // Zero for a provided buffer makes Grow go on to its ownership test and refuse.
  m_capacity = owned ? size : 0;
  m_provided = !owned;
  m_position = 0;
  m_locked = false;
  return true;
}

// Refused while locked even when shrinking. Shrinking keeps the capacity, so growing back needs no
// allocation.
bool MemStream::Resize(uint32_t size) {
  if (m_locked) {
    LogError(kLockedText);
    return false;
  }
  if (size > m_size && (size > kMaxEnd || !Grow(size))) return false;
  m_size = size;
  // Keeps the position within the size, on which the subtraction in Read depends.
  if (m_position > size) m_position = size;
  return true;
}
