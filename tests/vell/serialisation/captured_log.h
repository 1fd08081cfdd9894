// The texts of the log messages a test's listener took, in order; each fixture clears them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ZorLog.h"

inline std::vector<std::string>& CapturedLog() {
  static std::vector<std::string> s_lines;
  return s_lines;
}

inline void CaptureLogLine(ZorLogChannel_t&, ZOR::LogType, uint32_t, const char* text) {
  CapturedLog().emplace_back(text);
}
