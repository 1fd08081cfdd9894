// The tasklet timer's interface: the main thread's time is accounted to named contexts, entered
// and left in pairs, and every tasklet switch is reported to it. `VellTimerContext` is the
// scoped pair native code uses around a piece of work.
#pragma once

#include <Python.h>

#include <cstdint>

#include "IRoot.h"
#include "ZorExport.h"

class ITaskletTimer : public IRoot {
 public:
  VELL_INTERFACE_ID(ITaskletTimer)

  // New reference: the current context, or "<NO CONTEXT>".
  virtual PyObject* GetCurrentContext() = 0;
  // Milliseconds since the last switch or frame mark (0 when there was none).
  virtual float GetTimeSinceSwitch() = 0;
  virtual PyObject* EnterTasklet(PyObject* context) = 0;
  // Leaves the innermost context for the one its enter returned; always true.
  virtual bool ReturnFromTasklet(PyObject* context) = 0;
  // New reference to the context left behind (None when there was none). The key is the
  // tasklet's serial id, the main tasklet's 0.
  virtual PyObject* SwitchTo(int64_t taskletKey) = 0;
  virtual bool Reset() = 0;
  virtual void MarkSwitchTime() = 0;
  // New reference to the previous context (None when there was none), null on a Python error.
  // A non-zero flag makes the matching return mark a switch.
  virtual PyObject* EnterContext(PyObject* context, int32_t flag) = 0;
  // As EnterContext, with one Python string kept per distinct text.
  virtual PyObject* EnterContextByName(const char* name, int32_t flag) = 0;

 protected:
  ~ITaskletTimer() = default;
};

// The timer of the Python side, null before its start-up and after its teardown.
ZOR_API ITaskletTimer* VellGetTaskletTimer();

// Enters a context for the life of the scope and returns to the interrupted one at its end.
// Does nothing while there is no timer. A Python error pending at the end is kept.
class VellTimerContext {
 public:
  explicit VellTimerContext(const char* name, int32_t flag = 0) : m_timer(VellGetTaskletTimer()) {
    if (m_timer) m_previous = m_timer->EnterContextByName(name, flag);
  }
  explicit VellTimerContext(PyObject* context, int32_t flag = 0) : m_timer(VellGetTaskletTimer()) {
    if (m_timer) m_previous = m_timer->EnterContext(context, flag);
  }
  ~VellTimerContext() {
    if (!m_timer) return;
    m_timer->ReturnFromTasklet(m_previous ? m_previous : Py_None);
    Py_XDECREF(m_previous);
  }
  VellTimerContext(const VellTimerContext&) = delete;
  VellTimerContext& operator=(const VellTimerContext&) = delete;

 private:
  ITaskletTimer* m_timer;
  PyObject* m_previous = nullptr;
};
