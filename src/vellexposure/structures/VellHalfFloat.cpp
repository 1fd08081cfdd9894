// The 16-bit float conversions. 16 -> 32 reads a table of all 65,536 patterns; 32 -> 16 works on
// the float's bits (VellHalfFloat.h), what halving and doubling the magnitude would give.
#include "VellHalfFloat.h"

#include <bit>
#include <cmath>
#include <cstring>

namespace {

float Decode(uint16_t value) {
  const uint32_t sign = (value & 0x8000u) << 16;
  const uint32_t e = (value >> 10) & 31;
  const uint32_t m = value & 0x3FF;
  if ((value & 0x7FFF) == 0x7FFF)  // not-a-number, infinite, too large
    return std::bit_cast<float>(sign | 0x7FC00000u);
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
  return VellHalfFloatDetail::Float32To16(value);
}
