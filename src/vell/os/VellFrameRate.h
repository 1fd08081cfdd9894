// The frame-rate ring: the wall-clock times of the last frames, and the frames per second
// measured over a window of them.
#pragma once

#include <cstdint>

#include "ZorExport.h"

inline constexpr int32_t kVellFpsRingSize = 150;

class ZOR_API VellFrameRate {
 public:
  // An empty ring: the next frame has no span to measure.
  void Reset();
  // Records a frame at `now` (100 ns) and answers the new rate, measured over as many frames
  // as the last rate shows in the refresh window (1 to the ring's size - 1).
  double Record(int64_t now, int64_t refreshRate, double lastFps);

 private:
  int64_t m_ring[kVellFpsRingSize] = {};
  int32_t m_newest = -1;
  int32_t m_recorded = 0;  // entries written since the reset, up to the ring's size
};
