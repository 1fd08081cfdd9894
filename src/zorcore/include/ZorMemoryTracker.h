// The memory tracker's entry points that the tracking allocator calls.
#pragma once

#include <cstdint>

#include "ZorExport.h"

ZOR_API void ZorEnableMemoryTracking();
ZOR_API void ZorDisableMemoryTracking();
ZOR_API bool ZorMemoryTrackerIsEnabled();
ZOR_API bool ZorMemoryTrackerAdd(const void* address, uint32_t size, const char* tag, const char* file, int32_t line);
ZOR_API bool ZorMemoryTrackerRemove(const void* address);
// True when the address is a live tracked allocation; always true while tracking is off.
ZOR_API bool ZorMemoryTrackerIsValid(const void* address);
