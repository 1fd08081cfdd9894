// The bit coder of packets: a cursor over bytes, least significant bit first (bit i of the
// stream is bit i % 8 of byte i / 8), with the integer codes, raw 64-bit images and byte runs
// that packet headers, values and strings are built from. BitPacker reads; BitPackerManaged
// writes, into a borrowed buffer that cannot grow or into one it owns and grows.
//
// End rules: a packer is valid while its cursor has not passed the end. A write that does not
// fit a borrowed buffer, or a read that runs out of bytes part-way, fails and puts the cursor
// one past the end, so the packer stays invalid. A read that begins at the end fails and
// leaves the packer as it was (still valid). A failed read leaves its destination unchanged.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>

#include "ZorExport.h"

class BitPacker {
 public:
  // A reader over the caller's bytes, which must outlive it. Zero bytes is an empty stream.
  ZOR_API BitPacker(const void* data, size_t length);
  // The same over `length` bytes of a buffer that holds `readable` (at least `length`): reads
  // still end at `length`, but with kReadSlack bytes to spare every read up to the end takes
  // the inline path.
  ZOR_API BitPacker(const void* data, size_t length, size_t readable);
  static constexpr size_t kReadSlack = 8;
  ZOR_API ~BitPacker();
  BitPacker(const BitPacker&) = delete;
  BitPacker& operator=(const BitPacker&) = delete;

  bool IsValid() const { return m_cursor <= m_end; }
  // Bits that can still be read (0 once invalid).
  uint64_t BitsLeft() const {
    return IsValid() ? (m_end - m_cursor) * 8 - static_cast<uint64_t>(m_bitOffset) : 0;
  }
  // Back to the first byte; with `reallocate` an owned buffer is replaced by a fresh one.
  ZOR_API void Reset(bool reallocate = false);

  // n bits into `data`, least significant first (little-endian memory, any n).
  ZOR_API bool ReadBits(void* data, uint32_t n);
  bool ReadBool(bool* value);
  bool ReadVarUInt32(uint32_t* value) { return ReadVarUnsigned<uint32_t>(value); }
  bool ReadVarInt32(int32_t* value) { return ReadVarSigned<int32_t>(value); }
  bool ReadVarUInt64(uint64_t* value) { return ReadVarUnsigned<uint64_t>(value); }
  bool ReadVarInt64(int64_t* value) { return ReadVarSigned<int64_t>(value); }
  // A 32-bit unsigned code and, only when it equals `paired`, the 32-bit signed code after it
  // (a value's type, then its value): the reads the two calls would make, from one word load
  // when both codes lie inside the inline limit. When the second read fails, `first` is set.
  bool ReadVarUInt32ThenInt32(uint32_t* first, uint32_t paired, int32_t* second);
  // 64 bits as they stand (a double's bit image: std::bit_cast it).
  bool ReadRaw64(uint64_t* bits) { return TakeBits(bits, 64); }
  // Skips to the next byte boundary; `bytes` then points at n bytes inside the buffer.
  ZOR_API bool ReadBytesInPlace(size_t n, const uint8_t** bytes);

 protected:
  // An owned buffer of kInitialCapacity usable bytes (and one spare).
  BitPacker();

  static constexpr int32_t kInitialCapacity = 512;

  // The integer codes: a 3-bit class c, then nothing for c = 0, the value in c * kClassBits
  // bits for c = 1 to 6 (the smallest c that holds it), all of the type's bits for c = 7.
  // Signed codes put a sign bit (1 = negative) before the magnitude's code.
  template <class T>
  struct VarCode {
    static constexpr uint32_t kWidth = sizeof(T) * 8;
    static constexpr uint32_t kClassBits = kWidth == 32 ? 4 : 5;
    static constexpr uint32_t kFullClass = 7;
    // The class of a value and the bits its value part takes.
    static constexpr uint32_t Class(uint64_t value) {
      const uint32_t c = (std::bit_width(value) + kClassBits - 1) / kClassBits;
      return c < kFullClass ? c : kFullClass;
    }
    static constexpr uint32_t ValueBits(uint32_t c) {
      return c == kFullClass ? kWidth : c * kClassBits;
    }
  };

  template <class T>
  bool ReadVarUnsigned(T* value);
  // A 32-bit type's whole code (head of headBits, the class in its top three, then the value)
  // from one word load, when the code lies inside the inline limit; false, and nothing moved,
  // otherwise (64-bit codes always), so the caller reads it in parts.
  template <class T>
  bool ReadWholeCode(uint32_t headBits, uint64_t* head, uint64_t* bits);
  template <class T>
  bool ReadVarSigned(T* value);
  // A signed code's value from its head (sign bit, then the class) and magnitude bits.
  template <class T>
  static T SignedFromCode(uint64_t head, uint64_t bits);

  // Up to 64 bits, the common case inline: nine bytes of room let one unaligned word move them.
  bool TakeBits(uint64_t* value, uint32_t n);
  bool PutBits(uint64_t value, uint32_t n);
  ZOR_API bool TakeBitsNearEnd(uint64_t* value, uint32_t n);
  ZOR_API bool PutBitsNearEnd(uint64_t value, uint32_t n);
  // Whether `bits` more can be read: a read of nothing always can on a valid packer; one that
  // begins at the end cannot (the packer stays as it is); one that would run out overruns.
  bool CanRead(uint64_t bits);
  // Room for `bytes` more bytes from the cursor: an owned buffer grows, a borrowed one fails
  // and the packer becomes invalid.
  bool MakeRoom(size_t bytes);
  // A read or write that ran out part-way: the cursor goes one past the end.
  bool Overrun();
  // Steps over n bits from the cursor a byte at a time: visit(byte, bit offset, bits taken in
  // this byte, bits done before it).
  template <class Visit>
  void WalkBits(uint32_t n, Visit visit);

  static uint64_t LowBits(uint64_t value, uint32_t n) {
    return n >= 64 ? value : value & ((uint64_t{1} << n) - 1);
  }
  // Sets m_fastReadEndBit from the end and the bytes that may be loaded.
  void SetReadRoom(size_t readable);

  int32_t m_capacity;   // usable bytes of an owned buffer; 0 for a borrowed one
  int32_t m_bitOffset;  // bits already used in the current byte, 0 to 7
  uint8_t* m_start;
  size_t m_cursor;  // the current byte, as an offset from m_start
  size_t m_end;     // bytes in the buffer; the cursor at m_end + 1 marks an overrun
  // The last bit position a read may end at and still load its word inline: inside the
  // bytes, with a whole word loadable from the cursor.
  size_t m_fastReadEndBit;
};

class BitPackerManaged : public BitPacker {
 public:
  // A writer with a buffer of its own that grows as needed.
  ZOR_API BitPackerManaged();
  // A writer into the caller's buffer, which cannot grow.
  ZOR_API BitPackerManaged(void* buffer, size_t length);

  ZOR_API bool WriteBits(const void* data, uint32_t n);
  bool WriteBool(bool value) { return PutBits(value ? 1 : 0, 1); }
  bool WriteVarUInt32(uint32_t value) { return WriteVarUnsigned<uint32_t>(value); }
  bool WriteVarInt32(int32_t value) { return WriteVarSigned<int32_t>(value); }
  bool WriteVarUInt64(uint64_t value) { return WriteVarUnsigned<uint64_t>(value); }
  bool WriteVarInt64(int64_t value) { return WriteVarSigned<int64_t>(value); }
  bool WriteRaw64(uint64_t bits) { return PutBits(bits, 64); }
  // A 32-bit unsigned code, then a 32-bit signed one (a value's type, then its value), in one
  // store when they fit a word.
  bool WriteVarUInt32ThenInt32(uint32_t first, int32_t second);
  // Zero bits up to the next byte boundary, then the n bytes.
  ZOR_API bool WriteBytes(const void* data, size_t n);
  // Clears the unused high bits of a partly filled last byte and gives the bytes written
  // (that byte included); false, and nothing given, once a write has failed.
  ZOR_API bool Finish(std::span<const uint8_t>* bytes);

 private:
  // A code as its bits, lowest first, and their count.
  struct CodeBits {
    uint64_t bits;
    uint32_t length;
  };
  template <class T>
  static CodeBits UnsignedCode(T value);
  template <class T>
  static CodeBits SignedCode(T value);
  template <class T>
  bool WriteVarUnsigned(T value);
  template <class T>
  bool WriteVarSigned(T value);
};

// ---- inline parts ---------------------------------------------------------------------------

inline bool BitPacker::TakeBits(uint64_t* value, uint32_t n) {
  const uint32_t offset = static_cast<uint32_t>(m_bitOffset);
  // An overrun cursor is past every limit, so it too takes the checked path.
  if (m_cursor * 8 + offset + n > m_fastReadEndBit) [[unlikely]]
    return TakeBitsNearEnd(value, n);
  const uint8_t* p = m_start + m_cursor;
  uint64_t word;
  std::memcpy(&word, p, sizeof word);
  word >>= offset;
  if (offset + n > 64) word |= static_cast<uint64_t>(p[8]) << (64 - offset);
  *value = LowBits(word, n);
  m_cursor += (offset + n) >> 3;
  m_bitOffset = static_cast<int32_t>((offset + n) & 7);
  return true;
}

inline bool BitPacker::PutBits(uint64_t value, uint32_t n) {
  if (m_cursor + 9 > m_end) [[unlikely]]
    return PutBitsNearEnd(value, n);
  uint8_t* p = m_start + m_cursor;
  const uint32_t offset = static_cast<uint32_t>(m_bitOffset);
  value = LowBits(value, n);
  // The current byte keeps its low bits; the bytes after the cursor are not yet in use.
  const uint64_t word = (p[0] & ((1u << offset) - 1)) | (value << offset);
  std::memcpy(p, &word, sizeof word);
  if (offset + n > 64) p[8] = static_cast<uint8_t>(value >> (64 - offset));
  m_cursor += (offset + n) >> 3;
  m_bitOffset = static_cast<int32_t>((offset + n) & 7);
  return true;
}

inline bool BitPacker::ReadBool(bool* value) {
  uint64_t bit = 0;
  if (!TakeBits(&bit, 1)) return false;
  *value = bit != 0;
  return true;
}

template <class T>
[[gnu::always_inline]] inline bool BitPacker::ReadWholeCode(uint32_t headBits, uint64_t* head,
                                                            uint64_t* bits) {
  using Code = VarCode<T>;
  if constexpr (Code::kWidth != 32) {
    return false;
  } else {
    // Head and value take at most 4 + 32 bits, so with the bit offset they lie in one word.
    const uint32_t offset = static_cast<uint32_t>(m_bitOffset);
    const size_t start = m_cursor * 8 + offset;
    // A read of the head alone would load this word inline, so the load is inside the room.
    if (start + headBits > m_fastReadEndBit) [[unlikely]]
      return false;
    uint64_t word;
    std::memcpy(&word, m_start + m_cursor, sizeof word);
    word >>= offset;
    const uint64_t h = LowBits(word, headBits);
    const uint32_t c = static_cast<uint32_t>(h >> (headBits - 3));
    const uint32_t n = c == 0 ? 0 : Code::ValueBits(c);
    const uint32_t used = offset + headBits + n;
    if (m_cursor * 8 + used > m_fastReadEndBit) [[unlikely]]
      return false;
    *head = h;
    *bits = LowBits(word >> headBits, n);
    m_cursor += used >> 3;
    m_bitOffset = static_cast<int32_t>(used & 7);
    return true;
  }
}

template <class T>
[[gnu::always_inline]] inline bool BitPacker::ReadVarUnsigned(T* value) {
  using Code = VarCode<T>;
  uint64_t c = 0;
  uint64_t bits = 0;
  if (!ReadWholeCode<T>(3, &c, &bits)) {
    if (!TakeBits(&c, 3)) return false;
    if (c != 0 && !TakeBits(&bits, Code::ValueBits(static_cast<uint32_t>(c)))) return false;
  }
  *value = static_cast<T>(bits);
  return true;
}
template <class T>
[[gnu::always_inline]] inline bool BitPacker::ReadVarSigned(T* value) {
  using Code = VarCode<T>;
  uint64_t head = 0;  // sign bit, then the class
  uint64_t bits = 0;
  if (!ReadWholeCode<T>(4, &head, &bits)) {
    if (!TakeBits(&head, 4)) return false;
    const uint32_t c = static_cast<uint32_t>(head >> 1);
    if (c != 0 && !TakeBits(&bits, Code::ValueBits(c))) return false;
  }
  *value = SignedFromCode<T>(head, bits);
  return true;
}

template <class T>
[[gnu::always_inline]] inline T BitPacker::SignedFromCode(uint64_t head, uint64_t bits) {
  using U = std::make_unsigned_t<T>;
  const U magnitude = static_cast<U>(bits);
  // Negated in unsigned arithmetic, so the most negative value's magnitude reads back whole.
  return static_cast<T>((head & 1) ? static_cast<U>(U{0} - magnitude) : magnitude);
}

[[gnu::always_inline]] inline bool BitPacker::ReadVarUInt32ThenInt32(uint32_t* first,
                                                                     uint32_t paired,
                                                                     int32_t* second) {
  using Unsigned = VarCode<uint32_t>;
  using Signed = VarCode<int32_t>;
  const uint32_t offset = static_cast<uint32_t>(m_bitOffset);
  const size_t byteStart = m_cursor * 8;
  // A read of the first code's class alone would load this word inline.
  if (byteStart + offset + 3 <= m_fastReadEndBit) [[likely]] {
    uint64_t word;
    std::memcpy(&word, m_start + m_cursor, sizeof word);
    word >>= offset;
    const uint32_t c = static_cast<uint32_t>(word & 7);
    const uint32_t n = c == 0 ? 0 : Unsigned::ValueBits(c);
    const uint32_t value = static_cast<uint32_t>(LowBits(word >> 3, n));
    uint32_t used = offset + 3 + n;
    uint64_t head = 0;
    uint64_t bits = 0;
    if (value == paired) {
      // Both codes take at most 3 + 32 + 4 + 32 bits: whether they lie in this word is seen
      // from the second one's class.
      const uint64_t rest = word >> (3 + n);
      head = rest & 15;
      const uint32_t c2 = static_cast<uint32_t>(head >> 1);
      const uint32_t n2 = c2 == 0 ? 0 : Signed::ValueBits(c2);
      bits = LowBits(rest >> 4, n2);
      used += 4 + n2;
    }
    if (used <= 64 && byteStart + used <= m_fastReadEndBit) [[likely]] {
      *first = value;
      if (value == paired) *second = SignedFromCode<int32_t>(head, bits);
      m_cursor += used >> 3;
      m_bitOffset = static_cast<int32_t>(used & 7);
      return true;
    }
  }
  if (!ReadVarUInt32(first)) return false;
  return *first != paired || ReadVarInt32(second);
}

template <class T>
[[gnu::always_inline]] inline BitPackerManaged::CodeBits BitPackerManaged::UnsignedCode(T value) {
  using Code = VarCode<T>;
  const uint32_t c = Code::Class(value);
  const uint32_t bits = c == 0 ? 0 : Code::ValueBits(c);
  // Only a 64-bit value of the full class (67 bits) does not fit; its caller splits it.
  return {c | (bits + 3 <= 64 ? static_cast<uint64_t>(value) << 3 : 0), 3 + bits};
}

template <class T>
[[gnu::always_inline]] inline BitPackerManaged::CodeBits BitPackerManaged::SignedCode(T value) {
  using Code = VarCode<T>;
  using U = std::make_unsigned_t<T>;
  const bool negative = value < 0;
  // Never a signed negation: the most negative value has no positive twin.
  const U magnitude =
      negative ? static_cast<U>(U{0} - static_cast<U>(value)) : static_cast<U>(value);
  const uint32_t c = Code::Class(magnitude);
  const uint32_t bits = c == 0 ? 0 : Code::ValueBits(c);
  const uint64_t head = (negative ? 1u : 0u) | (c << 1);
  return {head | (bits + 4 <= 64 ? static_cast<uint64_t>(magnitude) << 4 : 0), 4 + bits};
}

inline bool BitPackerManaged::WriteVarUInt32ThenInt32(uint32_t first, int32_t second) {
  const CodeBits a = UnsignedCode(first);
  const CodeBits b = SignedCode(second);
  if (a.length + b.length <= 64) return PutBits(a.bits | (b.bits << a.length), a.length + b.length);
  return PutBits(a.bits, a.length) && PutBits(b.bits, b.length);
}

template <class T>
[[gnu::always_inline]] inline bool BitPackerManaged::WriteVarUnsigned(T value) {
  const CodeBits code = UnsignedCode(value);
  if (code.length <= 64) return PutBits(code.bits, code.length);
  return PutBits(code.bits, 3) && PutBits(value, code.length - 3);
}

template <class T>
[[gnu::always_inline]] inline bool BitPackerManaged::WriteVarSigned(T value) {
  using U = std::make_unsigned_t<T>;
  const CodeBits code = SignedCode(value);
  if (code.length <= 64) return PutBits(code.bits, code.length);
  const U magnitude =
      value < 0 ? static_cast<U>(U{0} - static_cast<U>(value)) : static_cast<U>(value);
  return PutBits(code.bits, 4) && PutBits(magnitude, code.length - 4);
}
