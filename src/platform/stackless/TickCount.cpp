// The interpreter tick counter: microseconds of the monotonic clock, replaceable in tests.
#include <time.h>

#include <atomic>

#include "PyStacklessHost.h"

namespace {

std::atomic<int64_t (*)(void)> g_tickSource{nullptr};

int64_t MonotonicMicroseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1'000'000 + now.tv_nsec / 1'000;
}

}  // namespace

extern "C" {

int64_t PySys_GetTickCount(void) {
  int64_t (*source)(void) = g_tickSource.load(std::memory_order_relaxed);
  return source != nullptr ? source() : MonotonicMicroseconds();
}

void PySys_SetTickCountSource(int64_t (*source)(void)) {
  g_tickSource.store(source, std::memory_order_relaxed);
}

}  // extern "C"
