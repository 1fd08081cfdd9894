/*
 * Reads the system's monotonic clocks as one nanosecond count, unless an atomically swapped
 * function pointer supplies the time instead.
 */
#include "PlatformClock.h"

#include <time.h>

#include <atomic>

namespace {
std::atomic<PlatformClockSource> s_clockSource{nullptr};
}

bool PlatformReadMonotonicClock(uint64_t& nanoseconds) {
  if (PlatformClockSource source = s_clockSource.load(std::memory_order_acquire)) [[unlikely]] {
    return source(nanoseconds);
  }
  timespec now;
  if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) return false;
  // Seconds and remainder join in one count: 2 s and 500,000,000 ns give 2,500,000,000.
  nanoseconds = static_cast<uint64_t>(now.tv_sec) * kPlatformMonotonicFrequency +
                static_cast<uint64_t>(now.tv_nsec);
  return true;
}

bool PlatformReadCoarseMonotonicClock(uint64_t& nanoseconds) {
  if (s_clockSource.load(std::memory_order_acquire)) [[unlikely]]
    return false;
  timespec now;
  if (clock_gettime(CLOCK_MONOTONIC_COARSE, &now) != 0) return false;
  nanoseconds = static_cast<uint64_t>(now.tv_sec) * kPlatformMonotonicFrequency +
                static_cast<uint64_t>(now.tv_nsec);
  return true;
}

PlatformClockSource PlatformSetMonotonicClockSource(PlatformClockSource source) {
  // Handing back the old source in the same atomic step lets a caller put it back later.
  return s_clockSource.exchange(source, std::memory_order_acq_rel);
}
