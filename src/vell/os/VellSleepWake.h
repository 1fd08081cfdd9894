// Sleeping between frames and waking early: the frame's sleep budget, the two wake events,
// the host I/O announcements batched by a deadline, the wake-up thread that delivers the
// held-back ones, and the sleep itself.
#pragma once

#include <atomic>
#include <cstdint>

#include "IVellOS.h"
#include "PlatformWait.h"
#include "ZorExport.h"

class ZOR_API VellSleepWake {
 public:
  VellSleepWake() = default;
  VellSleepWake(const VellSleepWake&) = delete;
  VellSleepWake& operator=(const VellSleepWake&) = delete;

  // Runs for the life of the process: this object must never be destroyed.
  void StartWakeupThread();

  // Main thread. The budget (ms) lives one frame: -1 skips the next sleep.
  int32_t Budget() const { return m_budget; }
  void ResetBudget(int32_t ms) { m_budget = ms; }
  void ScheduleWakeup(int32_t ms);
  // Announcements before this tick count are held back.
  void SetIoDeadline(uint32_t tick) { m_ioDeadline.store(tick, std::memory_order_relaxed); }
  // Waits (without the interpreter lock) until there is something to do or the budget ends.
  void Sleep();

  // Any thread.
  // The host I/O layer scheduled a tasklet.
  void OnIoScheduled(bool force);
  // One pass of the wake-up thread: a held-back announcement whose deadline passed.
  void WakeHeldBackIo();
  // Each answers the previous setting.
  bool SwapFastWakeup(bool on) { return m_fastWakeup.exchange(on); }
  bool SwapManualWakeup(bool on) { return m_manualWakeup.exchange(on); }
  bool IoPending() const { return m_ioPending.load(std::memory_order_relaxed); }

  const PlatformEvent& WakeNowEvent() const { return m_wakeNow; }
  const PlatformEvent& FastWakeupEvent() const { return m_fastWake; }

 private:
  int32_t m_budget = 0;
  // Event A ends the sleep at once; other subsystems signal it too.
  PlatformEvent& m_wakeNow = VellPumpWakeEvent();
  // Event B: a fast I/O wake-up, which ends the sleep only when a tasklet became runnable.
  PlatformEvent m_fastWake;
  // Shared with the host's I/O threads and the wake-up thread; the events carry the wake-ups.
  std::atomic<bool> m_fastWakeup{false};
  std::atomic<bool> m_manualWakeup{true};
  std::atomic<bool> m_ioPending{false};
  std::atomic<uint32_t> m_ioDeadline{0};
};
