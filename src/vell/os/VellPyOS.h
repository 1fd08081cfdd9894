// The Python side of the OS object: brings the runtime up (in the host), creates the `vell`
// module tree, pumps Python once a frame, accounts tasklet switches, carries events and
// output to Python and reports Python errors.
#pragma once

#include <Python.h>

#include <cstdarg>
#include <string>

#include "IPythonEvents.h"
#include "IVellPyOS.h"
#include "VellClass.h"
#include "os/PythonEvents.h"
#include "os/TaskletTimer.h"
#include "os/VellDirectorySpy.h"
#include "os/VellWatchdogRunner.h"
#include "python/VellScriptCallback.h"

class ZOR_API VellPyOS : public IVellPyOS, public IPythonEvents {
  VELL_CLASS(VellPyOS, IVellPyOS)

 public:
  VellPyOS();
  ~VellPyOS();

  // IVellPyOS
  PyObject* WrapObject(IRoot* object) override;
  bool Startup() override;
  void Shutdown(int32_t stage) override;
  int32_t PumpPython(bool skipSynchro) override;
  void SetPythonEventsSink(IPythonEvents* sink) override;
  PyObject* PyError(PyObject* result) override;
  void DoStackTrace(PyObject* frame) override;
  PyObject* CreateTasklet(PyObject* first, PyObject* args, PyObject* kwargs) override;
  bool SendEvent(IRoot* object, const char* context, const char* eventName, PyObject** result,
                 const char* format, ...) override;
  bool PostEvent(IRoot* object, const char* context, const char* eventName, const char* format,
                 ...) override;
  PyObject* GetStackTrace(PyObject* frame) override;
  void FormatException(char** text) override;
  ITaskletTimer* GetTaskletTimer() override { return &taskletTimer; }
  bool PyFlushError(const char* where) override;
  void OnTaskletSwitch(PyObject* previous, PyObject* next) override;
  PyObject* CallPython(PyObject* callable, const char* method, const char* context,
                       const char* format, ...) override;
  bool DispatchEvent(const char* name, PyObject* args) override;
  bool IsPackaged() override { return packaged; }
  bool CanBlock() override;
  bool Yield() override;
  void GetLoadFigures(int32_t* runnableBefore, int32_t* runnableAfter, float* lastRunTime,
                      float* maximumRunTime) override;
  PyObject* ThunkLeave() override;
  void ShiftSimClock(int64_t oldSimTime, int64_t newSimTime) override;
  void SetOptimisationLevel(int32_t level) override { m_optimisationLevel = level; }
  PyObject* GetModule() override { return m_module; }

  // IPythonEvents: the process's own streams, line by line.
  void Write(int32_t port, const char* text) override;

  // Reports the pending Python error with where and clears it.
  void ReportPythonException(const char* where);
  // The call native code makes into a script handler: block trap set, context entered.
  PyObject* CallWithBlockTrap(PyObject* callable, PyObject* args, PyObject* context);
  // A tasklet of `vellpy.TaskletExt` with the context name; bound and scheduled with args.
  PyObject* MakeTasklet(PyObject* callable, PyObject* args, PyObject* kwargs,
                        PyObject* contextName);
  // Where a tasklet's callable comes from, as a new str.
  static PyObject* FormatTaskletOrigin(PyObject* callable, const char* file, int32_t line,
                                       const char* name);
  // The module search path of the host: the directive, "lib" and "bin" folders joined by ';'.
  bool InitSysIncludePaths(std::wstring& path);
  // One performance sample into `cpuUsage` when one is due.
  void TakePerformanceSample();
  bool Started() const { return m_started; }
  // Seconds since the last tasklet switch (the stamp is not reset).
  double SecondsSinceSwitch() const;
  // The module set-up's entry "synchro": the object is created, kept and added to vell.
  bool InstallSynchro(PyObject* vell);

  PyObject* synchro = nullptr;
  PyObject* exceptionHandler = nullptr;
  PyObject* contextHooks = nullptr;
  PyObject* cpuUsage = nullptr;
  PyObject* exitProcedures = nullptr;  // AddExitProc's list, handed to the script shutdown
  bool markupZonesInPython = false;
  int32_t timesliceWarning = 200;
  int32_t beNiceSlice = 15;
  int32_t performanceUpdateFrequency = 100'000'000;
  bool packaged = false;
  int32_t softspace = 0;
  VellScriptCallback scatterEvent;
  VellScriptCallback sendEvent;
  VellScriptCallback chainEvent;
  RootNoLockWR<TaskletTimer> taskletTimer;
  RootNoLockWR<PythonEvents> streams[kPythonEventsPorts];
  WatchdogRunner m_runner;
  VellDirectorySpy directorySpy;

 private:
  bool InitializeRuntime();
  bool InitBasicModuleSupport();
  void TearDownModule();
  void StoreSwitchedOut(PyObject* tasklet, PyObject* context, double elapsed);
  bool SendOrPostEvent(IRoot* object, const char* context, const char* eventName, PyObject** result,
                       const char* format, va_list args, bool post);

  int32_t m_optimisationLevel = -1;
  PyObject* m_module = nullptr;
  PyObject* m_taskletClass = nullptr;
  bool m_started = false;
  bool m_ownsRuntime = false;
  int64_t m_lastSwitchStamp = 0;
  double m_stampPeriod = 0.0;
  PyObject* m_contextAttribute = nullptr;
  PyObject* m_runTimeAttribute = nullptr;
  int64_t m_lastSampleTime = 0;
  int64_t m_lastThreadCpu = 0;
  int64_t m_lastThreadKernel = 0;
  int64_t m_lastProcessCpu = 0;
  int64_t m_lastProcessKernel = 0;
};

// True while the host initialises the runtime: the module entry then does nothing.
ZOR_API bool VellPyOSInitialising();
