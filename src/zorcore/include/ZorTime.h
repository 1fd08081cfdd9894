// High-resolution time stamps for durations (never running backwards), the millisecond tick
// count and the process id.
#pragma once

#include <cstdint>

#include "ZorExport.h"

// Monotonic time stamp in ticks of ZorGetTimestampFrequency(); repeated values are possible.
ZOR_API uint64_t ZorGetTimestamp();
// Ticks per second of ZorGetTimestamp (0 when the clock cannot be read).
ZOR_API uint64_t ZorGetTimestampFrequency();
// Milliseconds of the monotonic clock, wrapping at 32 bits.
ZOR_API uint32_t ZorGetTickCount();
ZOR_API uint32_t ZorGetCurrentProcessId();
