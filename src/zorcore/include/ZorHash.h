// FNV hashes: stable 32-bit and 64-bit keys for byte ranges and zero-terminated text.
//
// The byte forms take every byte unsigned. The text forms and ZorHashFNV1 take every
// character as a signed 8-bit value widened to the hash width, so a byte 0x80..0xFF mixes in
// as 0xFFFFFF80..0xFFFFFFFF: keys stored earlier were computed that way, and the two families
// agree only on 7-bit text. Seeds are the caller's; none is built in.
#pragma once

#include <cstdint>

#include "ZorExport.h"

namespace Zor {

// FNV-1a over bytes taken unsigned, starting from the seed.
ZOR_API uint32_t Hash(const void* data, uint32_t length, uint32_t seed);
// FNV-1a over the characters up to the terminating zero, each sign-extended. Null hashes as "".
ZOR_API uint32_t HashString(const char* text, uint32_t seed);

// 64-bit FNV-1a, bytes unsigned.
ZOR_API uint64_t Hash64(const void* data, uint32_t length, uint64_t seed);
// 64-bit FNV-1a over the characters up to the zero, each sign-extended to 64 bits.
ZOR_API uint64_t Hash64String(const char* text, uint64_t seed);

}  // namespace Zor

// The FNV-1 offset basis, ZorHashFNV1's default start.
inline constexpr uint32_t kZorFnv1OffsetBasis = 2166136261u;

// FNV-1 (multiply, then XOR) over bytes taken signed; the identifier hash of the class registry.
ZOR_API uint32_t ZorHashFNV1(const void* data, uint32_t length,
                             uint32_t start = kZorFnv1OffsetBasis);
