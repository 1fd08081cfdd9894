// The clock classes and their replaceable sources.
#include "os/VellClock.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>

#include "VellTime.h"
#include "ZorTime.h"

namespace {

int64_t RealtimeSystemTime() {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return kVellUnixEpochAsTime + now.tv_sec * 10'000'000 + now.tv_nsec / 100;
}

constexpr VellClockSources kDefaultSources = {&ZorGetTimestamp, &ZorGetTimestampFrequency,
                                              &ZorGetTickCount, &RealtimeSystemTime};

VellClockSources s_sources = kDefaultSources;

struct ExtendedTick {
  std::mutex mutex;
  uint32_t last = 0;
  int64_t wraps = 0;
};

ExtendedTick& TickState() {
  static ExtendedTick* state = new ExtendedTick;
  return *state;
}

}  // namespace

VellClockSources& VellClockSourcesInUse() {
  return s_sources;
}

void VellResetClockSources() {
  s_sources = kDefaultSources;
}

int64_t VellExtendedTickCount() {
  ExtendedTick& state = TickState();
  const uint32_t t = s_sources.tickCount();
  std::lock_guard lock(state.mutex);
  if (t < state.last) ++state.wraps;
  state.last = t;
  return ((state.wraps << 32) + t);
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
  const int64_t c = static_cast<int64_t>(s_sources.counter());
  const int64_t k = VellExtendedTickCount() * 10'000;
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
