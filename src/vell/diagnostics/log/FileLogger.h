// The file logger: the log as text files, one per process, role and hour, written by a sender
// thread of its own from a ring that every logging thread fills.
#pragma once

#include <cstdint>

#include "ZorExport.h"
#include "ZorLog.h"

class ZOR_API FileLogger {
 public:
  // Stops a running logger first; always true.
  static bool Start(int32_t threshold, const char* directory, const char* role);
  static void Stop();
  static bool IsRunning();
  static bool IsRingFull();
};

namespace ZOR {
ZOR_API void LogToFile(ZorLogChannel_t& channel, LogType type, uint32_t flags, const char* text);
}
