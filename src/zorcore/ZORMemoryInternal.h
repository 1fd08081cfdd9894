// Shared between the allocator's own source files; not part of the public interface.
#pragma once

#include "ZorLog.h"

// An error line on the library's default channel.
void ZorMemoryLogError(const char* format, ...) ZOR_PRINTF_FORMAT(1, 2);

// The debug break of allocator faults, or the test hook installed in its place.
void ZorMemoryDebugBreak();
