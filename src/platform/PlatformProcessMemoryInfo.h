// The process's memory counters in the shape scripts know: faults, resident ("working set")
// and private ("page file") bytes with their peaks.
#pragma once

#include <cstdint>

struct PlatformProcessMemoryInfo {
  uint64_t pageFaultCount = 0;  // minor and major
  uint64_t peakWorkingSetSize = 0;
  uint64_t workingSetSize = 0;
  uint64_t pagefileUsage = 0;
  uint64_t peakPagefileUsage = 0;  // the largest seen by any call: the kernel keeps none
};

// False (the figures 0, the faults still read) when /proc cannot be read.
bool PlatformReadProcessMemoryInfo(PlatformProcessMemoryInfo& info);
