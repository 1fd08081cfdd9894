/*
 * Works out a wall-clock creation time by adding the thread's start offset in clock ticks since
 * boot, field 22 of its stat line, to the boot time in seconds that /proc/stat gives as btime.
 */
#include "PlatformThreadStartTime.h"

#include <unistd.h>

#include <charconv>
#include <string>

#include "PlatformProcFile.h"

bool PlatformCurrentThreadStartTime(int64_t& unixNanoseconds) {
  std::string stat, system;
  uint64_t bootSeconds = 0;
  if (!PlatformReadSmallFile("/proc/thread-self/stat", stat) ||
      !PlatformReadSmallFile("/proc/stat", system) ||
      !PlatformFindLineNumber(system, "btime", bootSeconds))
    return false;
  // The command name may hold blanks and parentheses: fields are counted after its last ')'.
  const size_t nameEnd = stat.rfind(')');
  if (nameEnd == std::string::npos) return false;
  size_t at = nameEnd + 1;
  // The first field after the name is number 3, so 19 fields are skipped and the scan stops on the
  // first digit of field 22.
  for (int field = 3; field <= 22; ++field) {
    at = stat.find_first_not_of(' ', at);
    if (at == std::string::npos) return false;
    if (field == 22) break;
    at = stat.find(' ', at);
  }
  uint64_t ticks = 0;
  if (std::from_chars(stat.data() + at, stat.data() + stat.size(), ticks).ec != std::errc())
    return false;
  const long perSecond = sysconf(_SC_CLK_TCK);
  if (perSecond <= 0) return false;
  // At 100 ticks per second one tick is 10,000,000 ns, so 250 ticks add 2.5 s.
  unixNanoseconds = static_cast<int64_t>(bootSeconds) * 1'000'000'000 +
                    static_cast<int64_t>(ticks) * (1'000'000'000 / perSecond);
  return true;
}
