#include "PlatformProcessMemoryInfo.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>

#include "PlatformMemory.h"

namespace {
std::atomic<uint64_t> s_peakPagefile{0};
}

bool PlatformReadProcessMemoryInfo(PlatformProcessMemoryInfo& info) {
  info = {};
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);  // faults, and the peak resident size in KiB
  info.pageFaultCount = static_cast<uint64_t>(usage.ru_minflt + usage.ru_majflt);
  info.peakWorkingSetSize = static_cast<uint64_t>(usage.ru_maxrss) * 1024;
  if (!PlatformReadProcessMemoryCounters(info.workingSetSize, info.pagefileUsage)) return false;
  uint64_t seen = s_peakPagefile.load(std::memory_order_relaxed);
  while (info.pagefileUsage > seen &&
         !s_peakPagefile.compare_exchange_weak(seen, info.pagefileUsage)) {
  }
  info.peakPagefileUsage = std::max(info.pagefileUsage, seen);
  // The kernel counts its peak a little apart from the current figure: never below it.
  info.peakWorkingSetSize = std::max(info.peakWorkingSetSize, info.workingSetSize);
  return true;
}
