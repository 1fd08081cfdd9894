// The clock classes and their replaceable sources.
#include "os/VellClock.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>

#include "PlatformClock.h"
#include "VellTime.h"
#include "ZorTime.h"

namespace {

int64_t RealtimeSystemTime() {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return kVellUnixEpochAsTime + now.tv_sec * 10'000'000 + now.tv_nsec / 100;
}

bool CoarseTimestamp(uint64_t& ticks);
uint32_t TickCountOfTimestamp(uint64_t counter);

constexpr VellClockSources kDefaultSources = {&ZorGetTimestamp, &ZorGetTimestampFrequency,
                                              &ZorGetTickCount, &RealtimeSystemTime,
                                              &CoarseTimestamp, &TickCountOfTimestamp};

VellClockSources s_sources = kDefaultSources;

// The time stamps are the monotonic clock in nanoseconds, made non-decreasing: still never
// behind its coarse reading. Only while the counter is still the default one (a test may
// replace the counter alone).
bool CoarseTimestamp(uint64_t& ticks) {
  static_assert(kPlatformCoarseClockLag <= kVellCoarseCounterLagMs * 1e6);
  return s_sources.counter == &ZorGetTimestamp && PlatformReadCoarseMonotonicClock(ticks);
}

// The default tick count is the same clock in whole milliseconds, so a time stamp serves both.
uint32_t TickCountOfTimestamp(uint64_t counter) {
  if (s_sources.counter == &ZorGetTimestamp && s_sources.tickCount == &ZorGetTickCount)
    return static_cast<uint32_t>(counter / 1'000'000);
  return s_sources.tickCount();
}

struct ExtendedTick {
  std::mutex mutex;
  uint32_t last = 0;
  int64_t wraps = 0;
};

ExtendedTick& TickState() {
  static ExtendedTick* state = new ExtendedTick;
  return *state;
}

int64_t ExtendTickCount(uint32_t t) {
  ExtendedTick& state = TickState();
  std::lock_guard lock(state.mutex);
  if (t < state.last) ++state.wraps;
  state.last = t;
  return ((state.wraps << 32) + t);
}

// The tick count at the moment of a counter reading: one reading for both where the sources
// are one clock.
uint32_t TickCountAt(uint64_t counter) {
  return s_sources.tickCountAt ? s_sources.tickCountAt(counter) : s_sources.tickCount();
}

}  // namespace

VellClockSources& VellClockSourcesInUse() {
  return s_sources;
}

void VellResetClockSources() {
  s_sources = kDefaultSources;
}

bool VellReadCoarseCounter(uint64_t& ticks) {
  return s_sources.coarseCounter && s_sources.coarseCounter(ticks);
}

int64_t VellExtendedTickCount() {
  return ExtendTickCount(s_sources.tickCount());
}

void VellResetExtendedTickCount() {
  ExtendedTick& state = TickState();
  std::lock_guard lock(state.mutex);
  state.last = 0;
  state.wraps = 0;
}

int64_t HiResTime::Now() {
  return static_cast<int64_t>(s_sources.counter());
}

int64_t HiResTime::Frequency() {
  return static_cast<int64_t>(s_sources.counterFrequency());
}

int64_t SysTickTime::Now() {
  return VellExtendedTickCount() * 10'000;
}

SuperTime::SuperTime() {
  const int64_t counter = static_cast<int64_t>(s_sources.counter());
  const int64_t tickTime = VellExtendedTickCount() * 10'000;
  m_anchorCounter = m_lastCounter = counter;
  m_anchorTickTime = m_lastTickTime = tickTime;
  m_value = tickTime;
  m_drift = 0.0;
  m_fraction = 0.0;
  const uint64_t frequency = s_sources.counterFrequency();
  m_scale = frequency ? 1e7 / static_cast<double>(frequency) : 0.0;
}

int64_t SuperTime::Now() {
  const uint64_t counter = s_sources.counter();
  const int64_t c = static_cast<int64_t>(counter);
  const int64_t k = ExtendTickCount(TickCountAt(counter)) * 10'000;
  const int64_t dc = c - m_lastCounter;
  if (dc > 0) {
    const double inc = m_scale * static_cast<double>(dc) + m_fraction;
    double correction = 0.0;
    if (m_drift > 50000.0) {  // more than 5 ms ahead: slow down, at most to a standstill
      const double f = std::min((m_drift - 50000.0) / 1e7, 1.0);
      correction = std::min(m_drift, inc * f);
    } else if (m_drift < -20000.0) {  // more than 2 ms behind: at most double the pace
      const double f = std::max((m_drift + 20000.0) / 1e7, -1.0);
      correction = std::max(m_drift, inc * f);
    }
    m_drift -= correction;
    const double adj = inc - correction;
    const double whole = std::trunc(adj);
    m_value += static_cast<int64_t>(whole);
    m_fraction = adj - whole;
  }
  if (k != m_lastTickTime) m_drift = static_cast<double>(m_value - k) * 0.05 + m_drift * 0.95;
  if (k - m_anchorTickTime > 10'000'000 && c != m_anchorCounter) {
    const double rate =
        static_cast<double>(k - m_anchorTickTime) / static_cast<double>(c - m_anchorCounter);
    m_anchorCounter = c;
    m_anchorTickTime = k;
    m_scale = rate * 0.05 + m_scale * 0.95;
  }
  m_lastCounter = c;
  m_lastTickTime = k;
  return m_value;
}
