// The hooks other core services call; each one tests the interface table first.
#include "ZorTelemetryHooks.h"

#include "ZorTelemetry.h"

// Forwards allocation, lock and plot events to one process-wide interface table. Each hook reads
// the atomic pointer once and makes its call through that copy, so the test and the call see the
// same table even if the pointer changes between them. While the pointer is null, a hook does
// nothing.
std::atomic<ZorTelemetryApi*> g_zorTelemetryApi{nullptr};

namespace {
// Acquire pairs with a release store of the pointer, so the table's contents are visible before
// its first use.
ZorTelemetryApi* LoadedApi() {
  return g_zorTelemetryApi.load(std::memory_order_acquire);
}
}  // namespace

void ZorTelemetryReportAlloc(const void* ptr, uint32_t size, const char* tag, const char* file,
                             int32_t line) {
  if (ZorTelemetryApi* api = LoadedApi()) api->alloc(ptr, size, tag, file, line);
}

void ZorTelemetryReportFree(const void* ptr) {
  if (ZorTelemetryApi* api = LoadedApi()) api->free(ptr);
}

void ZorTelemetryLockTry(const void* lock, const char* file, int32_t line) {
  if (ZorTelemetryApi* api = LoadedApi()) api->lockTry(lock, file, line);
}

void ZorTelemetryLockAcquired(const void* lock, const char* file, int32_t line) {
  if (ZorTelemetryApi* api = LoadedApi()) api->lockAcquired(lock, file, line);
}

void ZorTelemetryLockReleased(const void* lock) {
  if (ZorTelemetryApi* api = LoadedApi()) api->lockReleased(lock);
}

void ZorTelemetryPlot(int32_t kind, float value, const char* name) {
  if (ZorTelemetryApi* api = LoadedApi()) api->plot(kind, value, name);
}
