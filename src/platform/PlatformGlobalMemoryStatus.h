// The machine's memory figures in the shape scripts know: physical, commit ("page file") and
// the process's address space, with the load as a percentage.
#pragma once

#include <cstdint>

struct PlatformMemoryStatus {
  uint32_t memoryLoad = 0;  // 100 - 100 * available / total
  uint64_t totalPhys = 0, availPhys = 0;
  uint64_t totalPageFile = 0, availPageFile = 0;  // CommitLimit, CommitLimit - Committed_AS
  uint64_t totalVirtual = 0, availVirtual = 0;    // the address space, less what is mapped
};

// From /proc/meminfo, the address-space limit and /proc/self/status; false when meminfo cannot
// be read.
bool PlatformGlobalMemoryStatus(PlatformMemoryStatus& status);
