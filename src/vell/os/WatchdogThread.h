// Hang detection: a watchdog thread wakes once a period and, when nobody beat its heartbeat
// since the last check, logs that it timed out and calls its handler. The OS object's frame
// pump beats the "FrameTime" watchdog every frame; VellTimeoutHandler then writes the state of
// the hung process to the log through the script module "pythonstatus", once.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "ZorExport.h"
#include "ZorThread.h"

class ZOR_API WatchdogThread {
 public:
  class ITimeoutHandler {
   public:
    // On the watchdog's thread, after a period without a heartbeat.
    virtual void OnTimeout() = 0;

   protected:
    ~ITimeoutHandler() = default;
  };

  explicit WatchdogThread(const char* name) : m_name(name) {}
  ~WatchdogThread() { Stop(); }
  WatchdogThread(const WatchdogThread&) = delete;
  WatchdogThread& operator=(const WatchdogThread&) = delete;

  // (Re)starts: a running thread is stopped first, then the watchdog is armed with the period.
  // With period 0 it stays armed and no thread runs, which disables detection.
  void Start(uint32_t periodMs, ITimeoutHandler* handler);
  // Disarms and ends the thread.
  void Stop();
  // Records progress (main thread, every frame); nothing while disarmed.
  void Heartbeat() {
    if (IsArmed()) m_heartbeat.fetch_add(1, std::memory_order_relaxed);
  }
  bool IsArmed() const { return m_armed.load(std::memory_order_acquire) != 0; }
  const std::string& Name() const { return m_name; }

 private:
  static uint32_t Run(void* self);
  // The thread is asked to stop and waited for: it re-checks after every sleep, so no two
  // threads of one watchdog ever run.
  void EndThread();

  const std::string m_name;
  // Written before the thread starts, read by it.
  uint32_t m_period = 0;
  std::atomic<int32_t> m_heartbeat{0};
  std::atomic<int32_t> m_armed{0};
  ITimeoutHandler* m_handler = nullptr;
  ZorThreadHandle m_thread = nullptr;
};

// The OS object's handler: the first time-out with a crash reporter in place runs the
// diagnostics on a thread of their own and waits for them at most 10 s.
class ZOR_API VellTimeoutHandler : public WatchdogThread::ITimeoutHandler {
 public:
  void OnTimeout() override;
  // Cleared by the main thread when frameTimeTimeout is written, set on the watchdog's thread.
  std::atomic<bool> fired{false};
};
