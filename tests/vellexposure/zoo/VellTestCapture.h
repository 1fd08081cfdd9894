// Captures log messages and assertion reports for the duration of a test.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "ZorAssert.h"
#include "ZorLog.h"

// Collects log texts and assertion messages while an instance lives, so that a test can check them
// afterwards. The listener and the hook are static functions, which reach the instance through
// s_active; keep one capture alive at a time. The mutex guards both lists, and readers get copies.
class VellTestCapture {
 public:
  VellTestCapture() {
    // Set before the callbacks are registered, since they drop whatever arrives while it is null.
    s_active = this;
    ZOR::RegisterLogListener(&OnLog, ZOR::LOGTYPE_INFO, true, 0);
    m_previousHook = ZorAssertSetReportHook(&OnAssert);
  }
  ~VellTestCapture() {
    ZOR::UnregisterLogListener(&OnLog);
    ZorAssertSetReportHook(m_previousHook);
    s_active = nullptr;
  }

  // Messages of the level, in order.
  std::vector<std::string> Logged(ZOR::LogType level) const {
    std::lock_guard lock(m_mutex);
    std::vector<std::string> out;
    for (const auto& [type, text] : m_logs) {
      if (type == level) {
        out.push_back(text);
      }
    }
    return out;
  }
  std::vector<std::string> Asserts() const {
    std::lock_guard lock(m_mutex);
    return m_asserts;
  }
  bool AssertedWith(const std::string& text) const {
    // Searches a copy and takes no lock here: Asserts() locks the mutex itself, and std::mutex
    // must not be locked twice by one thread.
    for (const std::string& message : Asserts()) {
      if (message.find(text) != std::string::npos) {
        return true;
      }
    }
    return false;
  }
  void Clear() {
    std::lock_guard lock(m_mutex);
    m_logs.clear();
    m_asserts.clear();
  }

 private:
  static void OnLog(ZorLogChannel_t&, ZOR::LogType type, uint32_t, const char* text) {
    if (VellTestCapture* self = s_active) {
      std::lock_guard lock(self->m_mutex);
      self->m_logs.emplace_back(type, text);
    }
  }
  static ZORAssertResult OnAssert(int32_t, const char* message) {
    if (VellTestCapture* self = s_active) {
      std::lock_guard lock(self->m_mutex);
      self->m_asserts.emplace_back(message);
    }
    // Lets the code under test run on past the assertion, so its result can be checked too.
    return ZOR_ASSERT_CONTINUE;
  }

  static inline VellTestCapture* s_active = nullptr;
  mutable std::mutex m_mutex;
  std::vector<std::pair<ZOR::LogType, std::string>> m_logs;
  std::vector<std::string> m_asserts;
  ZorAssertReportHook m_previousHook = nullptr;
};
