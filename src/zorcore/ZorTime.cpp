// Time stamps: the monotonic clock in nanoseconds, made non-decreasing across threads.
#include "ZorTime.h"

#include <unistd.h>

#include <atomic>

#include "PlatformClock.h"

namespace {
// Signed, so a clock that steps back below a stored value never wins the comparison.
std::atomic<int64_t> s_lastTimestamp{0};
}  // namespace

uint64_t ZorGetTimestamp() {
  uint64_t nanoseconds;
  bool read = PlatformReadMonotonicClock(nanoseconds);
  int64_t last = s_lastTimestamp.load(std::memory_order_relaxed);
  if (!read) return static_cast<uint64_t>(last);
  const int64_t now = static_cast<int64_t>(nanoseconds);
  while (now > last) {
    if (s_lastTimestamp.compare_exchange_weak(last, now, std::memory_order_relaxed))
      return static_cast<uint64_t>(now);
  }
  return static_cast<uint64_t>(last);
}

uint64_t ZorGetTimestampFrequency() {
  return kPlatformMonotonicFrequency;
}

uint32_t ZorGetTickCount() {
  uint64_t nanoseconds = 0;
  PlatformReadMonotonicClock(nanoseconds);
  return static_cast<uint32_t>(nanoseconds / 1'000'000);
}

uint32_t ZorGetCurrentProcessId() {
  return static_cast<uint32_t>(getpid());
}
