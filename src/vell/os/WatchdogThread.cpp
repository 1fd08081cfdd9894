// The watchdog thread and the OS object's time-out handler with its diagnostics thread.
#include "os/WatchdogThread.h"

#include <Python.h>

#include "ICrashReporter.h"
#include "os/VellOS.h"

namespace {

constexpr uint32_t kDiagnosticsWaitMs = 10000;

uint32_t RunPythonDiagnostics(void*) {
  ZOR::LogFuncChannel(VellMainChannel(), ZOR::LOGTYPE_INFO, 0,
                      "Running Python diagnostics for freeze detection");
  // An interpreter that is gone (or not yet there) cannot be asked.
  if (!Py_IsInitialized()) return 0;
  const PyGILState_STATE gil = PyGILState_Ensure();
  PyObject* module = PyImport_ImportModule("pythonstatus");
  if (!module) {
    ZOR::LogFuncChannel(VellMainChannel(), ZOR::LOGTYPE_ERR, 0,
                        "Failed to import pythonstatus module");
    PyErr_WriteUnraisable(Py_None);
  } else {
    ZOR::LogFuncChannel(VellMainChannel(), ZOR::LOGTYPE_INFO, 0, "Calling pythonstatus");
    PyObject* result = PyObject_CallMethod(module, "pythonstatus", nullptr);
    if (result)
      ZOR::LogFunc(ZOR::LOGTYPE_INFO, 0, "Calling pythonstatus - done");
    else
      PyErr_WriteUnraisable(Py_None);
    Py_XDECREF(result);
    Py_DECREF(module);
  }
  PyGILState_Release(gil);
  return 0;
}

}  // namespace

void WatchdogThread::Start(uint32_t periodMs, ITimeoutHandler* handler) {
  if (IsArmed()) {
    m_armed.store(0, std::memory_order_release);
    EndThread();
  }
  m_heartbeat.store(0, std::memory_order_relaxed);
  m_armed.store(1, std::memory_order_release);
  m_period = periodMs;
  m_handler = handler;
  if (periodMs != 0) m_thread = ZorCreateThread(&Run, this, ZorThreadPriorityHighest);
}

void WatchdogThread::Stop() {
  if (!IsArmed()) return;
  m_armed.store(0, std::memory_order_release);
  EndThread();
}

void WatchdogThread::EndThread() {
  if (!m_thread) return;
  ZorKillThread(m_thread);
  ZorJoinThread(m_thread, nullptr);  // ended already: this closes the handle
  m_thread = nullptr;
}

uint32_t WatchdogThread::Run(void* self) {
  auto& watchdog = *static_cast<WatchdogThread*>(self);
  ZorSetThreadName(nullptr, ("Watchdog " + watchdog.m_name).c_str());
  while (watchdog.IsArmed()) {
    const int32_t beat = watchdog.m_heartbeat.load(std::memory_order_relaxed);
    ZorThreadSleep(watchdog.m_period);
    if (ZorThreadStopRequested()) break;
    if (watchdog.IsArmed() && watchdog.m_heartbeat.load(std::memory_order_relaxed) == beat) {
      ZOR::LogFuncChannel(VellMainChannel(), ZOR::LOGTYPE_WARN, 0, "Watch dog %s timed out",
                          watchdog.m_name.c_str());
      if (watchdog.m_handler) watchdog.m_handler->OnTimeout();
    }
  }
  return 0;
}

void VellTimeoutHandler::OnTimeout() {
  if (fired.load() || !VeCrashes) return;
  fired.store(true);
  ZorThreadHandle diagnostics =
      ZorCreateThread(&RunPythonDiagnostics, nullptr, ZorThreadPriorityNormal);
  if (!diagnostics) return;
  // A main thread that hangs holding the interpreter keeps the diagnostics waiting; the
  // watchdog goes on after the limit and the thread finishes whenever it can.
  ZorJoinThreadWithTimeout(diagnostics, kDiagnosticsWaitMs, nullptr);
}
