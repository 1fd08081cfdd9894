// What other core services report to the Telemetry profiler. Every hook first tests the
// interface table, so with no Telemetry library loaded a hook costs one load and a branch.
// Loading the library, the connection and the table itself: ZorTelemetry.h.
#pragma once

#include <atomic>
#include <cstdint>

#include "ZorExport.h"

struct ZorTelemetryApi;  // the loaded library's table of entry points

// Null until the Telemetry library has been loaded.
ZOR_API extern std::atomic<ZorTelemetryApi*> g_zorTelemetryApi;

inline bool ZorTelemetryIsLoaded() {
  return g_zorTelemetryApi.load(std::memory_order_acquire) != nullptr;
}

// Allocation events (tracking allocator).
ZOR_API void ZorTelemetryReportAlloc(const void* ptr, uint32_t size, const char* tag,
                                     const char* file, int32_t line);
ZOR_API void ZorTelemetryReportFree(const void* ptr);

// Lock events (ZorMutex): try, acquired, released.
ZOR_API void ZorTelemetryLockTry(const void* lock, const char* file, int32_t line);
ZOR_API void ZorTelemetryLockAcquired(const void* lock, const char* file, int32_t line);
ZOR_API void ZorTelemetryLockReleased(const void* lock);

// Names announced whenever a connection opens (and at once while connected). A mutex's
// owner and member texts are kept by pointer, so they must outlive its registration (a later
// registration of the address replaces them); a thread's name is copied.
ZOR_API void ZorRegisterMutex(const void* mutex, const char* owner, const char* member);
ZOR_API void ZorUnregisterMutex(const void* mutex);
ZOR_API void ZorRegisterThread(uint32_t threadId, const char* name);
