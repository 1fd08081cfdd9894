// The artificial per-frame slug delay: a sleep that ramps up and down between the script's
// minimum and maximum at the pace of the frames.
#pragma once

#include "ZorExport.h"

class ZOR_API VellSlugDelay {
 public:
  // Moves the delay by the frame's delta (seconds) and sleeps it.
  void Delay(float deltaSeconds, float minMs, float maxMs);
  float Current() const { return m_current; }  // ms

 private:
  float m_current = 0.0f;
  float m_rate = 1.0f;
  bool m_rising = true;
};
