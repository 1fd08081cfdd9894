// The slug delay.
#include "os/VellSlugDelay.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "ZorThread.h"

void VellSlugDelay::Delay(float deltaSeconds, float minMs, float maxMs) {
  // In double precision, stored back as float.
  double current = m_current;
  const double step = static_cast<double>(m_rate) * deltaSeconds * 1000.0;
  if (m_rising) {
    current += step;
    if (current > maxMs) {
      m_rising = false;
      current = maxMs;
    }
  } else {
    current -= step;
    if (current < minMs) {
      m_rising = true;
      current = minMs;
    }
  }
  m_current = static_cast<float>(current);
  // A 0 ms sleep is skipped: on Linux it still costs a timer round trip.
  if (current >= 1.0 && std::isfinite(current))
    ZorThreadSleep(static_cast<uint32_t>(std::min(current, 4.0e9)));
}
