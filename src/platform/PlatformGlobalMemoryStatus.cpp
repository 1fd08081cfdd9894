/*
 * Takes physical and commit figures from one reader, the address range from another and the mapped
 * size from /proc/self/status, then derives the load and the remainders. Only a failed
 * physical-memory read fails the call.
 */
#include "PlatformGlobalMemoryStatus.h"

#include <sys/resource.h>

#include <string>

#include "PlatformPhysicalMemory.h"
#include "PlatformProcFile.h"
#include "PlatformSystemInfo.h"

bool PlatformGlobalMemoryStatus(PlatformMemoryStatus& status) {
  status = {};
  PlatformPhysicalMemory m;
  if (!PlatformReadPhysicalMemory(m)) return false;
  status.totalPhys = m.total;
  status.availPhys = m.available;
  status.totalPageFile = m.commitLimit;
  // Commit may exceed its limit, and the unsigned difference would then wrap, so it stops at 0.
  status.availPageFile = m.commitLimit > m.committed ? m.commitLimit - m.committed : 0;
  // The division rounds down, so the load rounds up: 1 available of 3 gives 100 - 33 = 67.
  status.memoryLoad = m.total ? static_cast<uint32_t>(100 - 100 * m.available / m.total) : 0;

  const PlatformAddressSpace space = PlatformReadAddressSpace();
  uint64_t addressSpace = space.maximumAddress + 1 - space.minimumAddress;
  rlimit limit;
  if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      limit.rlim_cur < addressSpace)
    addressSpace = limit.rlim_cur;
  status.totalVirtual = addressSpace;
  std::string self;
  uint64_t mapped = 0;
  if (PlatformReadSmallFile("/proc/self/status", self))
    PlatformFindLineNumber(self, "VmSize:", mapped);
  // VmSize is in kB, hence the 1024; if it could not be read, mapped stays 0 and the whole range
  // counts as available.
  status.availVirtual = addressSpace > mapped * 1024 ? addressSpace - mapped * 1024 : 0;
  return true;
}
