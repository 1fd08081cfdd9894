// The monotonic clock behind time stamps and tick counts; tests may replace its source.
#pragma once

#include <cstdint>

// A clock source: stores nanoseconds since an arbitrary start and returns true, or returns
// false when the clock cannot be read.
using PlatformClockSource = bool (*)(uint64_t& nanoseconds);

// Reads CLOCK_MONOTONIC, or the replacement source when one is installed.
bool PlatformReadMonotonicClock(uint64_t& nanoseconds);

inline constexpr uint64_t kPlatformMonotonicFrequency = 1'000'000'000;

// Installs a replacement source (null restores CLOCK_MONOTONIC); returns the previous one.
PlatformClockSource PlatformSetMonotonicClockSource(PlatformClockSource source);
