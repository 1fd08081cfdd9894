// The diagnostics services the start-up and the frame call: the memory tracker's frame step,
// and log back-ends that report themselves absent.
#include "diagnostics/VellDiagnostics.h"

#include "ZorStatistics.h"
#include "ZorTelemetry.h"
#include "diagnostics/MemoryTracker.h"

void VellMemoryTrackerUpdate() {
  VeMemoryTracker->Update();
}

int32_t ShmLogAttach(void*, const char*) {
  return -1;  // no log server publishes a mapping on this platform yet
}

bool ShmLogIsAttached() {
  return false;
}

uint32_t ShmLogSeverityForLogType(ZOR::LogType type) {
  static constexpr uint32_t kFlags[ZOR::kLogTypeCount] = {1, 32, 2, 4};
  return static_cast<uint32_t>(type) < ZOR::kLogTypeCount ? kFlags[type] : 0;
}

void ShmLogWrite(ZorLogChannel_t&, uint32_t, const char*) {}

void ShmLogFlush() {}

bool CreateSocketLogger(const char*, int32_t) {
  return false;  // the socket logger comes with diagnostics
}

void LogToSocket(ZorLogChannel_t&, ZOR::LogType, uint32_t, const char*) {}

void VellLogInMemorySaveOnQuit() {}
