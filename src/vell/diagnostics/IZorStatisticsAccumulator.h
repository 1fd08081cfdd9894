// What a statistic feeds every frame once it is attached by name to the statistics registry.
#pragma once

#include "IRoot.h"

class IZorStatisticsAccumulator : public IRoot {
 public:
  VELL_INTERFACE_ID(IZorStatisticsAccumulator)
  // One sample: the statistic's captured value of the frame.
  virtual void Add(double value) = 0;
};
