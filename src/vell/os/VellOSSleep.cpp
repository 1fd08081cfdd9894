// Sleeping between frames and waking early: the sleep budget, the two wake events, the host
// I/O callback with its wake-up thread, the sleep itself and the slug delay.
#include <cmath>
#include <thread>

#include "PlatformMessageQueue.h"
#include "PyStacklessHost.h"
#include "ZorThread.h"
#include "net/VellNet.h"
#include "ITaskletTimer.h"
#include "os/VellOS.h"

void VellOS::ScheduleWakeup(int32_t ms) {
  if (ms <= 0) {
    // A budget of -1 means event A is already signalled this frame (only DoSleep resets it):
    // signalling it again for every woken sleeper would be a system call each.
    if (m_sleepBudget != -1) m_wakeEventA.Signal();
    m_sleepBudget = -1;
  } else if (ms < m_sleepBudget) {
    m_sleepBudget = ms;
  }
}

void VellOS::OnIoScheduled(bool force) {
  if (m_fastWakeup.load(std::memory_order_relaxed)) {
    m_wakeEventB.Signal();
    return;
  }
  const uint32_t now = VellClockSourcesInUse().tickCount();
  if (now > m_ioDeadline.load(std::memory_order_relaxed) || force) {
    m_ioDeadline.store(now + VeNet->GetMinScheduledIOInterval(), std::memory_order_relaxed);
    m_ioPending.store(false, std::memory_order_relaxed);
    m_wakeEventA.Signal();
  } else {
    m_ioPending.store(true, std::memory_order_relaxed);
  }
}

void VellOS::WakeHeldBackIo() {
  if (m_ioPending.load(std::memory_order_relaxed) &&
      VellClockSourcesInUse().tickCount() > m_ioDeadline.load(std::memory_order_relaxed)) {
    m_wakeEventA.Signal();
    m_ioPending.store(false, std::memory_order_relaxed);
  }
}

void VellOS::StartWakeupThread() {
  // Detached and never stopped: the object it reads is never destroyed, and nothing joins
  // it at exit.
  std::thread([this] {
    ZorSetThreadName(nullptr, "VellOS wakeup");
    for (;;) {
      WakeHeldBackIo();
      ZorThreadSleep(VeNet->GetWatchdogInterval());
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

void VellOS::DoSleep() {
  if (m_sleepBudget <= 0) {
    m_wakeEventA.Reset();
    return;
  }
  // Marks a switch when left: the sleep is no tasklet's timeslice.
  VellTimerContext idle("Idle Thread", 1);
  enum : int { kHostIo, kWakeNow, kFastWakeup, kMessages };
  const PlatformWaitHandle handles[] = {
      {PyStacklessIoGetWakeupEventHandle(), false},  // consumed by reading the I/O status
      {m_wakeEventA.Handle(), true},
      {m_wakeEventB.Handle(), true},
      {PlatformMessageQueueHandle(), false},  // drained by the main loop
  };
  const uint64_t start = VellClockSourcesInUse().counter();
  int32_t remaining = m_sleepBudget;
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
      remaining = m_sleepBudget - ElapsedMs(start);
    } else if (result == kFastWakeup) {
      if (m_manualWakeup.load(std::memory_order_relaxed)) TioWakeupTasklets();
      if (PyStackless_GetRunCount() > 1) break;
    } else {
      break;
    }
  }
  m_wakeEventA.Reset();
}

void VellOS::SlugDelay(float deltaSeconds) {
  double current = m_slugCurrent;
  const double step = static_cast<double>(m_slugRate) * deltaSeconds * 1000.0;
  if (m_slugRising) {
    current += step;
    if (current > slugTimeMaxMs) {
      m_slugRising = false;
      current = slugTimeMaxMs;
    }
  } else {
    current -= step;
    if (current < slugTimeMinMs) {
      m_slugRising = true;
      current = slugTimeMinMs;
    }
  }
  m_slugCurrent = static_cast<float>(current);
  // A 0 ms sleep is skipped: on Linux it still costs a timer round trip.
  if (current >= 1.0 && std::isfinite(current))
    ZorThreadSleep(static_cast<uint32_t>(std::min(current, 4.0e9)));
}
