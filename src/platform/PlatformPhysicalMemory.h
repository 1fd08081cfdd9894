// The machine's physical and commit figures from /proc/meminfo, held open so that a reading
// costs no path lookup.
#pragma once

#include <cstdint>

struct PlatformPhysicalMemory {
  uint64_t total = 0, available = 0;        // MemTotal, MemAvailable
  uint64_t commitLimit = 0, committed = 0;  // CommitLimit, Committed_AS
};

// False when meminfo cannot be read or lacks MemTotal or MemAvailable.
bool PlatformReadPhysicalMemory(PlatformPhysicalMemory& memory);
