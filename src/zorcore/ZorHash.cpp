// FNV-1 and FNV-1a in their signed-character and unsigned-byte forms.
#include "ZorHash.h"

namespace {

// Each function folds bytes one at a time into a running value, wrapping at the word width, so
// passing one call's result as the next call's seed continues the same hash. The four Zor
// functions xor before multiplying, while ZorHashFNV1 multiplies first. The text forms and
// ZorHashFNV1 widen bytes as signed, so a byte from 0x80 up hashes differently there than in Hash
// and Hash64.
constexpr uint32_t kPrime32 = 16777619u;
constexpr uint64_t kPrime64 = 0x100000001B3ull;

// A byte widened to the hash width either as unsigned or as a signed 8-bit value.
template <typename Word, bool Signed>
constexpr Word Widen(unsigned char byte) {
  if constexpr (Signed) {
    // Sign extension also flips the upper bits: 0xE9 becomes -23, or 0xFFFFFFE9 at 32 bits, where
    // the unsigned form gives 0x000000E9.
    return static_cast<Word>(static_cast<int8_t>(byte));
  } else {
    return static_cast<Word>(byte);
  }
}

template <typename Word, Word Prime>
Word Fnv1aBytes(const void* data, uint32_t length, Word hash) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  for (uint32_t i = 0; i < length; ++i) {
    hash = (hash ^ Widen<Word, false>(bytes[i])) * Prime;
  }
  return hash;
}

template <typename Word, Word Prime>
Word Fnv1aText(const char* text, Word hash) {
  // Null and empty text both return the seed unchanged; the terminator is not hashed.
  if (text == nullptr) {
    return hash;
  }
  for (const auto* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
    hash = (hash ^ Widen<Word, true>(*p)) * Prime;
  }
  return hash;
}

}  // namespace

namespace Zor {

uint32_t Hash(const void* data, uint32_t length, uint32_t seed) {
  return Fnv1aBytes<uint32_t, kPrime32>(data, length, seed);
}

uint32_t HashString(const char* text, uint32_t seed) {
  return Fnv1aText<uint32_t, kPrime32>(text, seed);
}

uint64_t Hash64(const void* data, uint32_t length, uint64_t seed) {
  return Fnv1aBytes<uint64_t, kPrime64>(data, length, seed);
}

uint64_t Hash64String(const char* text, uint64_t seed) {
  return Fnv1aText<uint64_t, kPrime64>(text, seed);
}

}  // namespace Zor

uint32_t ZorHashFNV1(const void* data, uint32_t length, uint32_t start) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  uint32_t hash = start;
  for (uint32_t i = 0; i < length; ++i) {
    hash = (hash * kPrime32) ^ Widen<uint32_t, true>(bytes[i]);
  }
  return hash;
}
