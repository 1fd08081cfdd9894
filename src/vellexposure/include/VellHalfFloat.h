// The library's 16-bit float: sign, 5-bit exponent (bias 15), 10-bit mantissa. Not IEEE half
// precision: exponent 31 is an ordinary exponent, there is no infinity, and the magnitude
// pattern 0x7FFF stands for not-a-number, infinite and too-large values.
#pragma once

#include <bit>
#include <cstdint>

#include "ZorExport.h"

ZOR_API float VellFloat16To32(uint16_t value);
ZOR_API uint16_t VellFloat32To16(float value);

namespace VellHalfFloatDetail {

// VellFloat32To16's body, inline for loops over many values. It works on the float's bits:
// the 24-bit significand is the magnitude normalised to 1024..2048 and scaled by 2**13, so its
// low 13 bits are the fraction the rounding looks at.
inline uint16_t Float32To16(float value) {
  const uint32_t bits = std::bit_cast<uint32_t>(value);
  const auto sign = static_cast<uint16_t>((bits >> 16) & 0x8000u);
  const uint32_t magnitude = bits & 0x7FFFFFFFu;
  if (magnitude >= 0x38800000u) [[likely]] {  // exponent 1 and up; infinite and NaN too
    const uint32_t unrounded = (magnitude >> 13) - (112u << 10);  // exponent and 10 bits
    const uint32_t fraction = bits & 0x1FFF;
    // Ties to even: up when the fraction is above half, or half with the kept bit odd. A
    // carry out of the mantissa raises the exponent, as renormalising would.
    const uint32_t rounded = unrounded + (fraction + (unrounded & 1) > 0x1000);
    // Exponent above 31, infinite or NaN: the special value.
    return sign | static_cast<uint16_t>(rounded < 0x7FFF ? rounded : 0x7FFF);
  }
  // Below exponent -11 (float subnormals and zero included) nothing is left.
  if (magnitude < (101u << 23)) return sign;
  // Subnormal: ties go to even on the bits kept after the shift; bits shifted out do not count.
  // (A rounding that reaches 1024 gives 0x0400, the smallest exponent-1 pattern.)
  const uint32_t shift = 113 - (magnitude >> 23);  // 1 - exponent
  uint32_t t = ((bits & 0x7FFFFF) | 0x800000) >> shift;
  if (!(t & 0x2000)) --t;
  const uint32_t r = t >> 12;
  return sign | static_cast<uint16_t>((r >> 1) + (r & 1));
}

}  // namespace VellHalfFloatDetail
