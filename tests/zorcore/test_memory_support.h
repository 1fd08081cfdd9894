// Helpers of the allocator and tracker tests: capture of the error lines the allocator logs,
// a counter of the debug breaks it would raise, and the tracker's live totals.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ZORMemory.h"
#include "ZorLog.h"
#include "ZorMemoryTracker.h"

class MemoryFaultCapture {
 public:
  MemoryFaultCapture() {
    s_active = this;
    ZOR::RegisterLogListener(&OnLog, ZOR::LOGTYPE_ERR, true, 1);
    m_previousHook = ZorSetMemoryBreakHook(&OnBreak);
  }
  ~MemoryFaultCapture() {
    ZorSetMemoryBreakHook(m_previousHook);
    ZOR::UnregisterLogListener(&OnLog);
    s_active = nullptr;
  }

  std::vector<std::string> Lines() {
    std::lock_guard lock(m_mutex);
    return m_lines;
  }
  int Breaks() const { return m_breaks; }
  bool Logged(const std::string& text) {
    for (const std::string& line : Lines()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  static void OnLog(ZorLogChannel_t&, ZOR::LogType, uint32_t, const char* text) {
    if (MemoryFaultCapture* self = s_active) {
      std::lock_guard lock(self->m_mutex);
      self->m_lines.emplace_back(text);
    }
  }
  static void OnBreak() {
    if (MemoryFaultCapture* self = s_active) ++self->m_breaks;
  }

  static inline MemoryFaultCapture* s_active = nullptr;
  std::mutex m_mutex;
  std::vector<std::string> m_lines;
  int m_breaks = 0;
  ZorMemoryBreakHook m_previousHook = nullptr;
};

// The tracker's live record count and bytes; the tracker must be on.
inline uint32_t TrackerLiveCount() {
  uint32_t count = 0;
  EXPECT_TRUE(ZorMemoryTrackerGetCount(count));
  return count;
}

inline uint64_t TrackerLiveBytes() {
  uint64_t bytes = 0;
  EXPECT_TRUE(ZorMemoryTrackerGetSize(bytes));
  return bytes;
}
