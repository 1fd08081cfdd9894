// The Python side of the OS object (`PyOS`, reached by scripts as `vell.pyos`): the runtime,
// the `vell` module tree, the per-frame Python pump and error reporting.
#pragma once

#include <Python.h>

#include <cstdint>

#include "IRoot.h"
#include "ZorExport.h"

class IVellPyOS : public IRoot {
 public:
  VELL_INTERFACE_ID(IVellPyOS)

  virtual PyObject* WrapObject(IRoot* object) = 0;
  virtual bool Startup() = 0;
  // Stage 1 runs the script shutdown; any other stage tears the runtime down.
  virtual void Shutdown(int32_t stage) = 0;
  virtual int32_t PumpPython(bool skipSynchro) = 0;
  // A null result reports the pending Python error; the result is returned unchanged.
  virtual PyObject* PyError(PyObject* result) = 0;
  // Reports a pending Python error with where; true when there was one.
  virtual bool PyFlushError(const char* where) = 0;
  virtual bool IsPackaged() = 0;
  virtual bool CanBlock() = 0;
  virtual bool Yield() = 0;
  virtual void GetLoadFigures(int32_t* runnableBefore, int32_t* runnableAfter, float* lastRunTime,
                              float* maximumRunTime) = 0;
  virtual void SetOptimisationLevel(int32_t level) = 0;
  // The `vell` module (borrowed), null before start-up.
  virtual PyObject* GetModule() = 0;

 protected:
  ~IVellPyOS() = default;
};

ZOR_API extern IVellPyOS* PyOS;
