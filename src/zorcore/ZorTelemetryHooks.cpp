// Placeholder until the Telemetry hooks land: no library is ever loaded.
#include "ZorTelemetryHooks.h"

std::atomic<ZorTelemetryApi*> g_zorTelemetryApi{nullptr};

void ZorTelemetryReportAlloc(const void*, uint32_t, const char*, const char*, int32_t) {}
void ZorTelemetryReportFree(const void*) {}
void ZorTelemetryLockTry(const void*, const char*, int32_t) {}
void ZorTelemetryLockAcquired(const void*, const char*, int32_t) {}
void ZorTelemetryLockReleased(const void*) {}
void ZorRegisterMutex(const void*, const char*, const char*) {}
void ZorUnregisterMutex(const void*) {}
void ZorRegisterThread(uint32_t, const char*) {}
