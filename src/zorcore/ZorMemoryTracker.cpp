// Placeholder until the tracker lands: tracking is never on.
#include "ZorMemoryTracker.h"

void ZorEnableMemoryTracking() {}
void ZorDisableMemoryTracking() {}
bool ZorMemoryTrackerIsEnabled() { return false; }
bool ZorMemoryTrackerAdd(const void*, uint32_t, const char*, const char*, int32_t) { return false; }
bool ZorMemoryTrackerRemove(const void*) { return false; }
bool ZorMemoryTrackerIsValid(const void*) { return true; }
