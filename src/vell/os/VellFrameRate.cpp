// The frame-rate ring.
#include "os/VellFrameRate.h"

#include <algorithm>

void VellFrameRate::Reset() {
  m_newest = -1;
  m_recorded = 0;
}

double VellFrameRate::Record(int64_t now, int64_t refreshRate, double lastFps) {
  m_newest = (m_newest + 1) % kVellFpsRingSize;
  m_ring[m_newest] = now;
  if (m_recorded < kVellFpsRingSize) ++m_recorded;
  // Clamped in floating point: a huge or NaN product must not reach the integer cast.
  const double window = static_cast<double>(refreshRate) * lastFps * 1e-7;
  int32_t n = 1;
  if (window >= kVellFpsRingSize - 1)
    n = kVellFpsRingSize - 1;
  else if (window >= 1.0)
    n = static_cast<int32_t>(window);
  // Entries not yet written since the reset hold no frame: never measure against them.
  n = std::min(n, m_recorded - 1);
  if (n == 0) return 0.0;
  const int64_t before = m_ring[(m_newest - n + kVellFpsRingSize) % kVellFpsRingSize];
  const double span = static_cast<double>(now - before) * 1e-7;
  return span != 0.0 ? n / span : 0.0;
}
