// The hosted-log forwarder: every message as a JSON document posted over HTTP(S) to the
// script's collection URL by one send thread, started on first use and kept.
#pragma once

#include <cstdint>
#include <string>

#include "ZorExport.h"
#include "ZorLog.h"

class ZOR_API LogglyForwarder {
 public:
  // The session id is replaced on every call; the URL and threshold count only on the first
  // call that enables.
  static void Enable(int32_t threshold, const std::string& url, const std::string& sessionId);
  static void Disable();
  static bool IsEnabled();
  static void LogCallback(ZorLogChannel_t& channel, ZOR::LogType type, uint32_t flags,
                          const char* text);
};
