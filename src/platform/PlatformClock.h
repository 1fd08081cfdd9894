// The monotonic clock behind time stamps and tick counts; tests may replace its source.
#pragma once

#include <cstdint>

// A clock source: stores nanoseconds since an arbitrary start and returns true, or returns
// false when the clock cannot be read.
using PlatformClockSource = bool (*)(uint64_t& nanoseconds);

// Reads CLOCK_MONOTONIC, or the replacement source when one is installed.
bool PlatformReadMonotonicClock(uint64_t& nanoseconds);

inline constexpr uint64_t kPlatformMonotonicFrequency = 1'000'000'000;

// The same clock as of its last timer tick (CLOCK_MONOTONIC_COARSE), a fraction of the cost of a
// full reading: never ahead of PlatformReadMonotonicClock, and behind it by at most
// kPlatformCoarseClockLag. False with a replacement source installed: its coarse form is unknown.
bool PlatformReadCoarseMonotonicClock(uint64_t& nanoseconds);

// The kernel's tick is 4 ms at most (250 Hz); the bound leaves room for a late tick.
inline constexpr uint64_t kPlatformCoarseClockLag = 50'000'000;

// Installs a replacement source (null restores CLOCK_MONOTONIC); returns the previous one.
PlatformClockSource PlatformSetMonotonicClockSource(PlatformClockSource source);
