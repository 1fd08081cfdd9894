// The memory tracker's frame step; the log back-ends live in log/.
#include "diagnostics/VellDiagnostics.h"

#include "ZorStatistics.h"
#include "ZorTelemetry.h"
#include "diagnostics/MemoryTracker.h"

void VellMemoryTrackerUpdate() {
  VeMemoryTracker->Update();
}
