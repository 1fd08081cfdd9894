// When the calling thread was created, from /proc.
#pragma once

#include <cstdint>

// Nanoseconds since 1970 UTC (to the kernel's clock tick); false when /proc cannot be read.
bool PlatformCurrentThreadStartTime(int64_t& unixNanoseconds);
