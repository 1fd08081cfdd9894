// Shared by the native resource tests: the stream tests' class set-up, plus waits, a latch and
// a log capture for the worker threads.
#pragma once

#include "../streams/stream_test_support.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ZorLog.h"

// True once condition holds, false after the bound (a hang fails instead of blocking the run).
inline bool Eventually(const std::function<bool()>& condition, int boundMs = 10000) {
  for (int waited = 0; waited < boundMs; ++waited) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return condition();
}

// A call that blocks its worker until released.
struct Latch {
  std::atomic<bool> started{false};
  std::atomic<bool> released{false};
  std::atomic<bool> finished{false};
  static void Run(void* context) {
    auto* latch = static_cast<Latch*>(context);
    latch->started = true;
    while (!latch->released) std::this_thread::sleep_for(std::chrono::microseconds(200));
    latch->finished = true;
  }
};

// Every log line at or above a level while it lives.
class LogCapture {
 public:
  explicit LogCapture(ZOR::LogType level = ZOR::LOGTYPE_INFO) {
    s_current = this;
    ZOR::RegisterLogListener(&Listen, level, true, 0);
  }
  ~LogCapture() {
    ZOR::UnregisterLogListener(&Listen);
    s_current = nullptr;
  }
  bool Contains(const std::string& text) {
    std::lock_guard lock(m_mutex);
    for (const std::string& line : m_lines)
      if (line.find(text) != std::string::npos) return true;
    return false;
  }

 private:
  static void Listen(ZorLogChannel_t&, ZOR::LogType, uint32_t, const char* text) {
    if (LogCapture* capture = s_current) {
      std::lock_guard lock(capture->m_mutex);
      capture->m_lines.emplace_back(text ? text : "");
    }
  }
  static inline LogCapture* s_current = nullptr;
  std::mutex m_mutex;
  std::vector<std::string> m_lines;
};
