// The machine's local time zone, for texts that show a time as the person's clock does.
#pragma once

#include <cstdint>

// Seconds to add to a UTC time (seconds since 1970) to get the local time then, daylight
// saving included; false when the C library cannot place the time.
bool PlatformLocalTimeOffset(int64_t unixSeconds, int64_t& offsetSeconds);
