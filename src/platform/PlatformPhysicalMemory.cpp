/*
 * Reads meminfo through a held file into a stack buffer and picks out four figures, converted from
 * kilobytes to bytes.
 */
#include "PlatformPhysicalMemory.h"

#include <string_view>

#include "PlatformProcFile.h"

bool PlatformReadPhysicalMemory(PlatformPhysicalMemory& memory) {
  static PlatformHeldProcFile s_meminfo("/proc/meminfo");
  char buffer[8192];
  const std::string_view text(buffer, s_meminfo.Read(buffer, sizeof buffer));
  uint64_t kb[4] = {};
  if (!PlatformFindLineNumber(text, "MemTotal:", kb[0]) ||
      !PlatformFindLineNumber(text, "MemAvailable:", kb[1]))
    return false;
  // The commit figures are optional: a missing line leaves 0. The caller's structure is written
  // only after the required lines are found.
  PlatformFindLineNumber(text, "CommitLimit:", kb[2]);
  PlatformFindLineNumber(text, "Committed_AS:", kb[3]);
  memory = {kb[0] * 1024, kb[1] * 1024, kb[2] * 1024, kb[3] * 1024};
  return true;
}
