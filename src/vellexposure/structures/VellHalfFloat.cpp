// The 16-bit float conversions. 16 -> 32 reads a table of all 65,536 patterns; 32 -> 16 works on
// the float's bits, step for step what halving and doubling the magnitude would give: the
// magnitude's 24-bit significand is the normalised value scaled by 2**13.
#include "VellHalfFloat.h"

#include <bit>
#include <cmath>
#include <cstring>

namespace {

constexpr uint16_t kSpecial = 0x7FFF;  // not-a-number, infinite, too large

float Decode(uint16_t value) {
  const uint32_t sign = (value & 0x8000u) << 16;
  const uint32_t e = (value >> 10) & 31;
  const uint32_t m = value & 0x3FF;
  if ((value & 0x7FFF) == kSpecial) return std::bit_cast<float>(sign | 0x7FC00000u);
  float magnitude;
  if (e == 0)
    magnitude = std::ldexp(static_cast<float>(m) / 1024.0f, -14);
  else
    magnitude = std::ldexp(1.0f + static_cast<float>(m) / 1024.0f, static_cast<int>(e) - 15);
  return std::bit_cast<float>(sign | std::bit_cast<uint32_t>(magnitude));
}

struct DecodeTable {
  float values[65536];
  DecodeTable() {
    for (uint32_t i = 0; i < 65536; ++i) values[i] = Decode(static_cast<uint16_t>(i));
  }
};

const DecodeTable& Table() {
  static const DecodeTable table;
  return table;
}
// Built at load, so the conversion itself never tests for it.
const float* const s_decoded = Table().values;

}  // namespace

float VellFloat16To32(uint16_t value) {
  return s_decoded[value];
}

uint16_t VellFloat32To16(float value) {
  const uint32_t bits = std::bit_cast<uint32_t>(value);
  const auto sign = static_cast<uint16_t>((bits >> 16) & 0x8000u);
  const uint32_t biased = (bits >> 23) & 0xFF;
  const uint32_t significand = (bits & 0x7FFFFF) | 0x800000;  // 8192 times the normalised a
  if (biased == 0xFF) return sign | kSpecial;                 // infinite or NaN
  // Float subnormals (and zero) lie far below the smallest pattern; so does everything whose
  // exponent E (biased - 112) is below -11.
  if (biased <= 100) return sign;
  int32_t e = static_cast<int32_t>(biased) - 112;
  if (e >= 1) {
    uint32_t n = significand >> 13;
    const uint32_t f = significand & 0x1FFF;
    if (f > 0x1000 || (f == 0x1000 && (n & 1))) ++n;  // ties to even
    if (n == 2048) {
      n = 1024;
      ++e;
    }
    if (e > 31) return sign | kSpecial;
    return sign | static_cast<uint16_t>((n & 0x3FF) | (static_cast<uint32_t>(e) << 10));
  }
  // Subnormal: ties go to even on the bits kept after the shift; bits shifted out do not count.
  // (A rounding that reaches 2048 here gives 0x0400 either way.)
  uint32_t t = significand >> (1 - e);
  if (!(t & 0x2000)) --t;
  const uint32_t r = t >> 12;
  return sign | static_cast<uint16_t>((r >> 1) + (r & 1));
}
