/*
 * Reads the offset localtime_r finds for that very instant, not for today.
 */
#include "PlatformLocalTime.h"

#include <time.h>

bool PlatformLocalTimeOffset(int64_t unixSeconds, int64_t& offsetSeconds) {
  const time_t when = static_cast<time_t>(unixSeconds);
  tm local;
  if (!localtime_r(&when, &local)) return false;
  offsetSeconds = local.tm_gmtoff;
  return true;
}
