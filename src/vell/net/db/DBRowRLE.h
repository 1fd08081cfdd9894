// The zero run-length code of a row's fixed part: control bytes of two 4-bit codes, low nibble
// first; codes 8-15 stand for 1-8 zero bytes, codes 0-7 for 8-1 literal bytes that follow.
// Trailing control bytes that hold only zero runs are left out: decoding zero-fills the rest.
#pragma once

#include <cstddef>
#include <cstdint>

// The most bytes the code of an n-byte block can take.
constexpr size_t DBRowRLEBound(size_t n) {
  return n + n / 2 + 2;
}

// Codes the block into out (DBRowRLEBound(n) bytes of room); returns the coded length.
size_t DBRowRLEEncode(const uint8_t* block, size_t n, uint8_t* out);

// Decodes into an n-byte block. False when a run would pass the end of the block; input past
// a full block is ignored, and a block the input does not fill is zero-filled.
bool DBRowRLEDecode(const uint8_t* code, size_t codeLength, uint8_t* block, size_t n);
