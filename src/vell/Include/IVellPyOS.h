// The Python side of the OS object (`PyOS`, reached by scripts as `vell.pyos`): the runtime,
// the `vell` module tree, the per-frame Python pump, events to Python and error reporting.
#pragma once

#include <Python.h>

#include <cstdint>

#include "IRoot.h"
#include "ZorExport.h"

class IPythonEvents;
class ITaskletTimer;

class IVellPyOS : public IRoot {
 public:
  VELL_INTERFACE_ID(IVellPyOS)

  virtual PyObject* WrapObject(IRoot* object) = 0;
  virtual bool Startup() = 0;
  // Stage 1 runs the script shutdown; any other stage tears the runtime down.
  virtual void Shutdown(int32_t stage) = 0;
  virtual int32_t PumpPython(bool skipSynchro) = 0;
  // Null: the process's own streams.
  virtual void SetPythonEventsSink(IPythonEvents* sink) = 0;
  // A null result reports the pending Python error; the result is returned unchanged.
  virtual PyObject* PyError(PyObject* result) = 0;
  // The stack of frame (null: the current one) written to the log.
  virtual void DoStackTrace(PyObject* frame) = 0;
  // A str first argument is the context name of an unbound tasklet; otherwise the callable.
  virtual PyObject* CreateTasklet(PyObject* first, PyObject* args, PyObject* kwargs) = 0;
  // Runs the object's script handler eventName ("Do..."), now; *result gets its value.
  virtual bool SendEvent(IRoot* object, const char* context, const char* eventName,
                         PyObject** result, const char* format, ...) = 0;
  // Runs the object's script handler eventName ("On...") in a new tasklet.
  virtual bool PostEvent(IRoot* object, const char* context, const char* eventName,
                         const char* format, ...) = 0;
  // New str: the stack of frame (null: the current one), innermost first.
  virtual PyObject* GetStackTrace(PyObject* frame) = 0;
  // The pending error as tracked text (freed with ZORFreeWithTracking); it stays pending.
  virtual void FormatException(char** text) = 0;
  virtual ITaskletTimer* GetTaskletTimer() = 0;
  // Reports a pending Python error with where; true when there was one.
  virtual bool PyFlushError(const char* where) = 0;
  virtual void OnTaskletSwitch(PyObject* previous, PyObject* next) = 0;
  // callable(*args) or callable.method(*args) under a block trap; the error stays pending.
  virtual PyObject* CallPython(PyObject* callable, const char* method, const char* context,
                               const char* format, ...) = 0;
  // To `sendEvent` ("Do..."), `chainEvent` ("Process...") or `scatterEvent` (the rest).
  virtual bool DispatchEvent(const char* name, PyObject* args) = 0;
  virtual bool IsPackaged() = 0;
  virtual bool CanBlock() = 0;
  virtual bool Yield() = 0;
  virtual void GetLoadFigures(int32_t* runnableBefore, int32_t* runnableAfter, float* lastRunTime,
                              float* maximumRunTime) = 0;
  virtual PyObject* ThunkLeave() = 0;
  virtual void ShiftSimClock(int64_t oldSimTime, int64_t newSimTime) = 0;
  virtual void SetOptimisationLevel(int32_t level) = 0;
  // The `vell` module (borrowed), null before start-up.
  virtual PyObject* GetModule() = 0;

 protected:
  ~IVellPyOS() = default;
};

ZOR_API extern IVellPyOS* PyOS;
