// The JSON body the hosted-log forwarder posts for one message.
#pragma once

#include <cstdint>
#include <string>

#include "LogBackendSupport.h"
#include "ZorExport.h"

struct LogglyPackageView {
  LogUtcTime time;
  const char* sessionId;
  int32_t type;
  const char* facility;
  const char* object;
  const char* text;
};

inline constexpr size_t kLogglyPlainValueLimit = 63'997;       // with the opening quote
inline constexpr size_t kLogglyStructuredValueLimit = 63'999;  // bytes of the object

// "{"timestamp": ..., "message": ...}" or, for a text "!! key {...}", the object under key.
// The result is valid JSON for any text: control bytes are escaped everywhere, and a
// structured text without an object or too long to send whole goes as a plain message.
ZOR_API void LogglyBuildJson(const LogglyPackageView& package, std::string& out);
