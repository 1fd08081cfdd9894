// Sleeping between frames and waking early.
#include "os/VellSleepWake.h"

#include <Python.h>

#include <thread>

#include "ITaskletTimer.h"
#include "IVellFrameNet.h"
#include "PlatformMessageQueue.h"
#include "PyStacklessHost.h"
#include "ZorThread.h"
#include "os/VellClock.h"

void VellSleepWake::ScheduleWakeup(int32_t ms) {
  if (ms <= 0) {
    // A budget of -1 means event A is already signalled this frame (only the sleep resets it):
    // signalling it again for every woken sleeper would be a system call each.
    if (m_budget != -1) m_wakeNow.Signal();
    m_budget = -1;
  } else if (ms < m_budget) {
    m_budget = ms;
  }
}

void VellSleepWake::OnIoScheduled(bool force) {
  if (m_fastWakeup.load(std::memory_order_relaxed)) {
    m_fastWake.Signal();
    return;
  }
  const uint32_t now = VellClockSourcesInUse().tickCount();
  if (now > m_ioDeadline.load(std::memory_order_relaxed) || force) {
    m_ioDeadline.store(now + VeFrameNet->GetMinScheduledIOInterval(), std::memory_order_relaxed);
    m_ioPending.store(false, std::memory_order_relaxed);
    m_wakeNow.Signal();
  } else {
    m_ioPending.store(true, std::memory_order_relaxed);
  }
}

void VellSleepWake::WakeHeldBackIo() {
  if (m_ioPending.load(std::memory_order_relaxed) &&
      VellClockSourcesInUse().tickCount() > m_ioDeadline.load(std::memory_order_relaxed)) {
    m_wakeNow.Signal();
    m_ioPending.store(false, std::memory_order_relaxed);
  }
}

void VellSleepWake::StartWakeupThread() {
  // Detached and never stopped: the object it reads is never destroyed, and nothing joins
  // it at exit.
  std::thread([this] {
    ZorSetThreadName(nullptr, "VellOS wakeup");
    for (;;) {
      WakeHeldBackIo();
      ZorThreadSleep(VeFrameNet->GetWatchdogInterval());
    }
  }).detach();
}

namespace {

// Releases the interpreter lock for a wait when this thread holds it.
class WithoutInterpreterLock {
 public:
  WithoutInterpreterLock()
      : m_state(Py_IsInitialized() && PyGILState_Check() ? PyEval_SaveThread() : nullptr) {}
  ~WithoutInterpreterLock() {
    if (m_state) PyEval_RestoreThread(m_state);
  }

 private:
  PyThreadState* m_state;
};

int32_t ElapsedMs(uint64_t start) {
  const uint64_t now = VellClockSourcesInUse().counter();
  const uint64_t frequency = VellClockSourcesInUse().counterFrequency();
  return frequency ? static_cast<int32_t>((now - start) * 1000 / frequency) : 0;
}

}  // namespace

void VellSleepWake::Sleep() {
  if (m_budget <= 0) {
    m_wakeNow.Reset();
    return;
  }
  // Marks a switch when left: the sleep is no tasklet's timeslice.
  VellTimerContext idle("Idle Thread", 1);
  enum : int { kHostIo, kWakeNow, kFastWakeup, kMessages };
  const PlatformWaitHandle handles[] = {
      {PyStacklessIoGetWakeupEventHandle(), false},  // consumed by reading the I/O status
      {m_wakeNow.Handle(), true},
      {m_fastWake.Handle(), true},
      {PlatformMessageQueueHandle(), false},  // drained by the main loop
  };
  const uint64_t start = VellClockSourcesInUse().counter();
  int32_t remaining = m_budget;
  while (remaining > 0) {
    int result;
    {
      WithoutInterpreterLock unlocked;
      result = PlatformWaitForAny(handles, remaining);
    }
    if (result == kHostIo) {
      PyStacklessIoStatus status = {sizeof(PyStacklessIoStatus), 0, 0};
      PyStacklessIoGetStatus(&status);
      if (status.queued != 0 || status.held != 0) break;
      remaining = m_budget - ElapsedMs(start);
    } else if (result == kFastWakeup) {
      if (m_manualWakeup.load(std::memory_order_relaxed)) TioWakeupTasklets();
      if (PyStackless_GetRunCount() > 1) break;
    } else {
      break;
    }
  }
  m_wakeNow.Reset();
}
