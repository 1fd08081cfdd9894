// The diagnostics services the start-up and the frame call: the statistics step, the
// memory tracker's frame step, the shared-memory log channel, the socket logger and the
// in-memory log. The log back-ends are not built yet: the log server and the socket logger are
// never found, and the in-memory log keeps nothing.
#pragma once

#include <cstdint>

#include "ZorExport.h"
#include "ZorLog.h"
#include "diagnostics/VellStatistics.h"

// The memory tracker's per-frame statistics.
ZOR_API void VellMemoryTrackerUpdate();

// Shared-memory log channel to an external log server.
ZOR_API int32_t ShmLogAttach(void* moduleHandle, const char* mappingName);
ZOR_API bool ShmLogIsAttached();
ZOR_API uint32_t ShmLogSeverityForLogType(ZOR::LogType type);
ZOR_API void ShmLogWrite(ZorLogChannel_t& channel, uint32_t flags, const char* text);
ZOR_API void ShmLogFlush();

// The socket logger on the local machine.
ZOR_API bool CreateSocketLogger(const char* host, int32_t port);
ZOR_API void LogToSocket(ZorLogChannel_t& channel, ZOR::LogType type, uint32_t flags,
                         const char* text);

// The in-memory log's save-on-quit step.
ZOR_API void VellLogInMemorySaveOnQuit();
