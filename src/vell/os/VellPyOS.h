// The Python side of the OS object: brings the runtime up (in the host), creates the `vell`
// module tree, pumps Python once a frame and reports Python errors.
#pragma once

#include <Python.h>

#include <string>

#include "IVellPyOS.h"
#include "VellClass.h"
#include "os/VellWatchdogRunner.h"

class ZOR_API VellPyOS : public IVellPyOS {
  VELL_CLASS(VellPyOS, IVellPyOS)

 public:
  VellPyOS() = default;
  ~VellPyOS();

  PyObject* WrapObject(IRoot* object) override;
  bool Startup() override;
  void Shutdown(int32_t stage) override;
  int32_t PumpPython(bool skipSynchro) override;
  PyObject* PyError(PyObject* result) override;
  bool PyFlushError(const char* where) override;
  bool IsPackaged() override { return packaged; }
  bool CanBlock() override;
  bool Yield() override;
  void GetLoadFigures(int32_t* runnableBefore, int32_t* runnableAfter, float* lastRunTime,
                      float* maximumRunTime) override;
  void SetOptimisationLevel(int32_t level) override { m_optimisationLevel = level; }
  PyObject* GetModule() override { return m_module; }

  // Reports the pending Python error with where and clears it.
  void ReportPythonException(const char* where);
  // The module search path of the host: the directive, "lib" and "bin" folders joined by ';'.
  bool InitSysIncludePaths(std::wstring& path);

  PyObject* synchro = nullptr;
  PyObject* exceptionHandler = nullptr;
  PyObject* contextHooks = nullptr;
  PyObject* cpuUsage = nullptr;
  bool markupZonesInPython = false;
  int32_t timesliceWarning = 200;
  int32_t beNiceSlice = 15;
  int32_t performanceUpdateFrequency = 100'000'000;
  bool packaged = false;
  int32_t softspace = 0;
  WatchdogRunner m_runner;

 private:
  bool InitializeRuntime();
  bool InitBasicModuleSupport();
  void TearDownModule();

  int32_t m_optimisationLevel = -1;
  PyObject* m_module = nullptr;
  bool m_started = false;
  bool m_ownsRuntime = false;
};

// True while the host initialises the runtime: the module entry then does nothing.
ZOR_API bool VellPyOSInitialising();
