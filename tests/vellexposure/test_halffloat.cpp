// The 16-bit float conversions against a model of their steps written here with doubles
// (halving and doubling the magnitude, rounding by its fraction), over every 16-bit pattern,
// every rounding boundary of the interesting exponents and a million random floats.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>

#include "VellHalfFloat.h"

namespace {

uint16_t Model32To16(float x) {
  const uint16_t sign = std::signbit(x) ? 0x8000 : 0;
  if (std::isinf(x) || std::isnan(x)) return sign | 0x7FFF;
  if (x == 0) return sign;
  double a = std::fabs(static_cast<double>(x));
  int k = 0;
  while (a < 1024) {
    a *= 2;
    --k;
  }
  while (a >= 2048) {
    a /= 2;
    ++k;
  }
  int e = k + 25;
  const int e0 = e;
  double n = std::floor(a);
  const double f = a - n;
  if (f > 0.5 || (f == 0.5 && std::fmod(n, 2) == 1)) n += 1;
  if (n == 2048) {
    n = 1024;
    ++e;
  }
  if (e > 31) return sign | 0x7FFF;
  if (e >= 1) return sign | ((static_cast<uint32_t>(n) & 0x3FF) | static_cast<uint32_t>(e << 10));
  if (e < -11) return sign;
  uint64_t t = static_cast<uint64_t>(8192 * a) >> (1 - e0);
  if (!(t & (1u << 13))) t -= 1;
  const uint64_t r = t >> 12;
  return sign | static_cast<uint16_t>((r >> 1) + (r & 1));
}

double Model16To32(uint16_t v) {
  const double sign = (v & 0x8000) ? -1 : 1;
  const int e = (v >> 10) & 31;
  const int m = v & 0x3FF;
  if ((v & 0x7FFF) == 0x7FFF) return std::nan("");
  if (e == 0) return sign * std::ldexp(m / 1024.0, -14);
  return sign * std::ldexp(1 + m / 1024.0, e - 15);
}

float FromBits(uint32_t bits) {
  return std::bit_cast<float>(bits);
}

TEST(HalfFloats, TheValueList) {
  EXPECT_EQ(VellFloat32To16(1.0f), 0x3C00);
  EXPECT_EQ(VellFloat32To16(65504.0f), 0x7BFF);
  EXPECT_EQ(VellFloat32To16(65520.0f), 0x7C00);
  EXPECT_EQ(VellFloat16To32(0x7C00), 65536.0f);  // not infinity
  EXPECT_EQ(VellFloat32To16(131072.0f), 0x7FFF);
  EXPECT_EQ(VellFloat32To16(-0.0f), 0x8000);
  EXPECT_EQ(VellFloat32To16(std::ldexp(1.0f, -25)), 0x0000);
  EXPECT_EQ(VellFloat32To16(1.5f * std::ldexp(1.0f, -25)), 0x0001);
  EXPECT_TRUE(std::isnan(VellFloat16To32(0x7FFF)));
  EXPECT_TRUE(std::isnan(VellFloat16To32(0xFFFF)));
  EXPECT_TRUE(std::signbit(VellFloat16To32(0xFFFF)));
  EXPECT_EQ(VellFloat16To32(0x0001), std::ldexp(1.0f, -24));
  EXPECT_EQ(VellFloat16To32(0x7FFE), 130944.0f);  // the largest ordinary pattern
  EXPECT_EQ(VellFloat32To16(INFINITY), 0x7FFF);
  EXPECT_EQ(VellFloat32To16(-INFINITY), 0xFFFF);
  EXPECT_EQ(VellFloat32To16(std::nanf("")), 0x7FFF);
  EXPECT_EQ(VellFloat32To16(-std::nanf("")), 0xFFFF);
  EXPECT_EQ(VellFloat32To16(1e30f), 0x7FFF);
}

TEST(HalfFloats, EveryPatternSurvives16To32To16) {
  for (uint32_t p = 0; p < 65536; ++p) {
    const auto v = static_cast<uint16_t>(p);
    const float f = VellFloat16To32(v);
    if ((v & 0x7FFF) == 0x7FFF) {
      EXPECT_TRUE(std::isnan(f));
      EXPECT_EQ(VellFloat32To16(f), v);  // the sign comes back too
      continue;
    }
    EXPECT_EQ(static_cast<double>(f), Model16To32(v)) << p;
    EXPECT_EQ(VellFloat32To16(f), v) << p;
  }
}

TEST(HalfFloats, EveryRoundingBoundaryMatchesTheModel) {
  // All 14 low significand bits (the rounded-off 13 and the lowest kept) of the exponents
  // around the 16-bit range, with several upper bits, both signs.
  const uint32_t uppers[] = {0, 0x4000, 0x3FC000, 0x7FC000};
  for (uint32_t biased = 95; biased <= 146; ++biased)
    for (uint32_t upper : uppers)
      for (uint32_t low = 0; low < 0x4000; ++low)
        for (uint32_t sign : {0u, 0x80000000u}) {
          const float x = FromBits(sign | (biased << 23) | upper | low);
          ASSERT_EQ(VellFloat32To16(x), Model32To16(x)) << std::hexfloat << x;
        }
  // Every exponent's edges, float subnormals and the specials included.
  for (uint32_t biased = 0; biased < 256; ++biased)
    for (uint32_t mantissa : {0u, 1u, 0xFFFu, 0x1000u, 0x1001u, 0x2000u, 0x3000u, 0x7FFFFFu}) {
      const float x = FromBits((biased << 23) | mantissa);
      ASSERT_EQ(VellFloat32To16(x), Model32To16(x)) << std::hexfloat << x;
    }
}

TEST(HalfFloats, RandomFloatsMatchTheModel) {
  std::mt19937 random(20260101);
  for (int i = 0; i < 1'200'000; ++i) {
    const float x = FromBits(static_cast<uint32_t>(random()));
    ASSERT_EQ(VellFloat32To16(x), Model32To16(x)) << std::hexfloat << x;
  }
}

}  // namespace
