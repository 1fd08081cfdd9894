// The network logger: the log as GELF messages over UDP to a collector, built, compressed and
// sent by a sender thread from a ring that every logging thread fills.
#pragma once

#include <cstdint>
#include <string>

#include "ZorExport.h"
#include "ZorLog.h"

class ZOR_API NetworkLogger {
 public:
  // Stops a running logger first. False with the reason in error when it cannot start.
  static bool Start(const char* server, int32_t port, int32_t threshold, const char* role,
                    std::string& error);
  static void Stop();
  static bool IsRunning();
  // The server name and port as the script passed them, and whether the ring is full.
  static bool State(std::string& server, int32_t& port, bool& ringFull);
};

namespace ZOR {
ZOR_API void LogToNetwork(ZorLogChannel_t& channel, LogType type, uint32_t flags, const char* text);
}
