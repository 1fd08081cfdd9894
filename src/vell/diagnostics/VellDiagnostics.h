// The diagnostics services the start-up and the frame call: the statistics step, the
// memory tracker's frame step, the shared-memory log channel, the socket logger and the
// in-memory log's save-on-quit step.
#pragma once

#include <cstdint>

#include "ZorExport.h"
#include "ZorLog.h"
#include "diagnostics/VellStatistics.h"
#include "diagnostics/log/ShmLog.h"
#include "diagnostics/log/VellSocketLogger.h"

// The memory tracker's per-frame statistics.
ZOR_API void VellMemoryTrackerUpdate();

// The in-memory log's save-on-quit step.
ZOR_API void VellLogInMemorySaveOnQuit();
