#include "PlatformGlobalMemoryStatus.h"

#include <sys/resource.h>

#include <string>

#include "PlatformProcFile.h"
#include "PlatformSystemInfo.h"

bool PlatformGlobalMemoryStatus(PlatformMemoryStatus& status) {
  status = {};
  std::string meminfo;
  if (!PlatformReadSmallFile("/proc/meminfo", meminfo)) return false;
  uint64_t total = 0, available = 0, commitLimit = 0, committed = 0;
  if (!PlatformFindLineNumber(meminfo, "MemTotal:", total) ||
      !PlatformFindLineNumber(meminfo, "MemAvailable:", available))
    return false;
  PlatformFindLineNumber(meminfo, "CommitLimit:", commitLimit);
  PlatformFindLineNumber(meminfo, "Committed_AS:", committed);
  status.totalPhys = total * 1024;
  status.availPhys = available * 1024;
  status.totalPageFile = commitLimit * 1024;
  status.availPageFile = commitLimit > committed ? (commitLimit - committed) * 1024 : 0;
  status.memoryLoad = total ? static_cast<uint32_t>(100 - 100 * available / total) : 0;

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
  status.availVirtual = addressSpace > mapped * 1024 ? addressSpace - mapped * 1024 : 0;
  return true;
}
