// The bit coder's buffer handling and its paths near the end of the buffer.
#include "net/BitPacker.h"

#include <algorithm>

#include "ZORMemory.h"

namespace {

constexpr char kBufferTag[] = "BitPacker/buffer";

// Owned buffers keep one spare byte past their capacity.
uint8_t* AllocateBuffer(size_t capacity) {
  return static_cast<uint8_t*>(ZORMallocWithTracking(capacity + 1, kBufferTag, __FILE__, __LINE__));
}

}  // namespace

BitPacker::BitPacker(const void* data, size_t length) : BitPacker(data, length, length) {}

BitPacker::BitPacker(const void* data, size_t length, size_t readable)
    : m_capacity(0),
      m_bitOffset(0),
      m_start(static_cast<uint8_t*>(const_cast<void*>(data))),
      m_cursor(0),
      m_end(data ? length : 0) {
  SetReadRoom(data ? std::max(readable, length) : 0);
}

BitPacker::BitPacker() : BitPacker(nullptr, 0) {
  m_start = AllocateBuffer(kInitialCapacity);
  if (m_start) {
    m_capacity = kInitialCapacity;
    m_end = kInitialCapacity;
  }
  SetReadRoom(m_end);
}

void BitPacker::SetReadRoom(size_t readable) {
  // The inline read loads eight bytes from the cursor, and a ninth only when its bits reach
  // into it, which lie inside the bytes. Every read ends at least one bit past the cursor's byte
  // start, so ending by bit (readable - 8) * 8 + 1 keeps the eight-byte load inside.
  const size_t loadable = readable >= 8 ? (readable - 8) * 8 + 1 : 0;
  m_fastReadEndBit = std::min(m_end * 8, loadable);
}

BitPacker::~BitPacker() {
  if (m_capacity > 0) ZORFreeWithTracking(m_start);
}

void BitPacker::Reset(bool reallocate) {
  m_bitOffset = 0;
  m_cursor = 0;
  if (!reallocate || m_capacity == 0) return;
  ZORFreeWithTracking(m_start);
  m_start = AllocateBuffer(kInitialCapacity);
  m_capacity = m_start ? kInitialCapacity : 0;
  m_end = static_cast<size_t>(m_capacity);
  SetReadRoom(m_end);
}

bool BitPacker::Overrun() {
  m_cursor = m_end + 1;
  return false;
}

bool BitPacker::CanRead(uint64_t bits) {
  if (!IsValid()) return false;
  if (bits == 0) return true;
  if (m_cursor == m_end) return false;
  const uint64_t available = (m_end - m_cursor) * 8 - static_cast<uint64_t>(m_bitOffset);
  return bits <= available || Overrun();
}

bool BitPacker::MakeRoom(size_t bytes) {
  if (m_end - m_cursor >= bytes) return true;
  if (m_capacity == 0) return Overrun();
  // Doubling, as often as the write needs; the capacity is a 32-bit count.
  uint64_t capacity = static_cast<uint64_t>(m_capacity);
  while (capacity - m_cursor < bytes) {
    capacity *= 2;
    if (capacity > INT32_MAX) return Overrun();
  }
  void* grown = ZORReallocWithTracking(m_start, capacity + 1, kBufferTag, __FILE__, __LINE__);
  if (!grown) return Overrun();
  m_start = static_cast<uint8_t*>(grown);
  m_capacity = static_cast<int32_t>(capacity);
  m_end = capacity;
  SetReadRoom(m_end);
  return true;
}

template <class Visit>
void BitPacker::WalkBits(uint32_t n, Visit visit) {
  for (uint32_t done = 0; done < n;) {
    const uint32_t take = std::min<uint32_t>(8 - static_cast<uint32_t>(m_bitOffset), n - done);
    visit(m_start[m_cursor], static_cast<uint32_t>(m_bitOffset), take, done);
    done += take;
    m_bitOffset += static_cast<int32_t>(take);
    if (m_bitOffset == 8) {
      m_bitOffset = 0;
      ++m_cursor;
    }
  }
}

bool BitPacker::TakeBitsNearEnd(uint64_t* value, uint32_t n) {
  if (!CanRead(n)) return false;
  // The bytes left, copied into a zeroed window as wide as the fast path reads.
  uint8_t window[9] = {};
  std::memcpy(window, m_start + m_cursor, std::min<size_t>(sizeof window, m_end - m_cursor));
  const uint32_t offset = static_cast<uint32_t>(m_bitOffset);
  uint64_t word;
  std::memcpy(&word, window, sizeof word);
  word >>= offset;
  if (offset + n > 64) word |= static_cast<uint64_t>(window[8]) << (64 - offset);
  *value = LowBits(word, n);
  m_cursor += (offset + n) >> 3;
  m_bitOffset = static_cast<int32_t>((offset + n) & 7);
  return true;
}

bool BitPacker::PutBitsNearEnd(uint64_t value, uint32_t n) {
  if (!IsValid()) return false;
  const size_t bytes = (static_cast<size_t>(m_bitOffset) + n + 7) / 8;
  if (!MakeRoom(bytes)) return false;
  WalkBits(n, [&](uint8_t& byte, uint32_t offset, uint32_t take, uint32_t done) {
    const uint32_t kept = byte & ((1u << offset) - 1);
    byte = static_cast<uint8_t>(kept | (((value >> done) & ((1u << take) - 1)) << offset));
  });
  return true;
}

bool BitPacker::ReadBits(void* data, uint32_t n) {
  // Checked whole first, so a read that cannot complete leaves the destination alone.
  if (!CanRead(n)) return false;
  uint8_t* out = static_cast<uint8_t*>(data);
  for (uint32_t done = 0; done < n; done += 64) {
    const uint32_t bits = std::min<uint32_t>(64, n - done);
    uint64_t word = 0;
    TakeBits(&word, bits);
    const uint32_t whole = bits / 8;
    std::memcpy(out, &word, whole);
    if (bits % 8) {
      // A partial last byte keeps its own high bits.
      const uint8_t mask = static_cast<uint8_t>((1u << (bits % 8)) - 1);
      out[whole] = static_cast<uint8_t>((out[whole] & ~mask) | ((word >> (whole * 8)) & mask));
    }
    out += 8;
  }
  return true;
}

bool BitPacker::ReadBytesInPlace(size_t n, const uint8_t** bytes) {
  if (!IsValid() || (n > 0 && m_cursor == m_end)) return false;
  const size_t aligned = m_cursor + (m_bitOffset ? 1 : 0);
  // Never trusts the length: the run must lie inside the buffer.
  if (m_end - aligned < n) return Overrun();
  *bytes = m_start + aligned;
  m_cursor = aligned + n;
  m_bitOffset = 0;
  return true;
}

BitPackerManaged::BitPackerManaged() : BitPacker() {}

BitPackerManaged::BitPackerManaged(void* buffer, size_t length) : BitPacker(buffer, length) {}

bool BitPackerManaged::WriteBits(const void* data, uint32_t n) {
  const uint8_t* in = static_cast<const uint8_t*>(data);
  for (uint32_t done = 0; done < n; done += 64) {
    const uint32_t bits = std::min<uint32_t>(64, n - done);
    uint64_t word = 0;
    std::memcpy(&word, in, (bits + 7) / 8);
    if (!PutBits(word, bits)) return false;
    in += 8;
  }
  return true;
}

bool BitPackerManaged::WriteBytes(const void* data, size_t n) {
  if (!IsValid()) return false;
  if (m_bitOffset && !PutBits(0, 8 - static_cast<uint32_t>(m_bitOffset))) return false;
  if (!MakeRoom(n)) return false;
  if (n) std::memcpy(m_start + m_cursor, data, n);
  m_cursor += n;
  return true;
}

bool BitPackerManaged::Finish(std::span<const uint8_t>* bytes) {
  if (!IsValid()) {
    *bytes = {};
    return false;
  }
  size_t length = m_cursor;
  if (m_bitOffset) {
    m_start[m_cursor] &= static_cast<uint8_t>((1u << m_bitOffset) - 1);
    ++length;
  }
  *bytes = std::span<const uint8_t>(m_start, length);
  return true;
}
