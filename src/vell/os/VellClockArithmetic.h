// Arithmetic on clock values (100 ns counts) that may come from a peer: saturating at the
// ends of int64 instead of overflowing.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

inline int64_t VellSaturatingAdd(int64_t a, int64_t b) {
  int64_t sum;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

inline int64_t VellSaturatingSub(int64_t a, int64_t b) {
  int64_t difference;
  if (!__builtin_sub_overflow(a, b, &difference)) return difference;
  return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

// delta × factor truncated toward zero; NaN gives 0.
inline int64_t VellScaledTime(int64_t delta, double factor) {
  const double product = static_cast<double>(delta) * factor;
  if (std::isnan(product)) return 0;
  if (product >= 0x1p63) return std::numeric_limits<int64_t>::max();
  if (product <= -0x1p63) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(product);
}
