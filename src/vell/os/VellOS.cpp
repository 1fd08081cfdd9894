// The OS object: construction, start-up, the run loop, the frame pump and termination.
#include "os/VellOS.h"

#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <new>
#include <optional>
#include <thread>

#include "ICrashReporter.h"
#include "IVellClasses.h"
#include "IVellFrameNet.h"
#include "IVellResMan.h"
#include "ITaskletTimer.h"
#include "IVellPyOS.h"
#include "PlatformDebugger.h"
#include "PlatformFile.h"
#include "PlatformMessageQueue.h"
#include "PyCpp.h"
#include "PyStacklessHost.h"
#include "ZORMemory.h"
#include "ZorStatistics.h"
#include "ZorStatisticsEntry.h"
#include "ZorTime.h"
#include "diagnostics/TaskletZones.h"
#include "diagnostics/VellDiagnostics.h"
#include "platform/VellPlatformServices.h"
#include "python/VellPythonObject.h"

// Runs the process around one OS object. VellOSInstance builds it, Startup brings up the Python
// side, and Run calls StacklessMain through the interpreter, which repeats PumpOS until a quit
// message arrives. A pump sleeps first, then delivers packets, reads the clocks, runs Python,
// ticks the registered tickers and closes the frame's statistics. The time delta read in the
// middle feeds the slug delay and the later tickers, so the order of steps matters. Terminate is
// the other way out: it runs the registered steps and ends the process on the spot.
ZorLogChannel_t& VellOSChannel() {
  static ZorLogChannel_t s_channel("vell", "OS");
  return s_channel;
}

ZorLogChannel_t& VellErrChannel() {
  static ZorLogChannel_t s_channel("vell", "ERR");
  return s_channel;
}

namespace {

using VellOSObject = RootNoLockWR<VellOS>;

void OnTaskletScheduled(bool force) {
  VellOSInstance().SleepWake().OnIoScheduled(force);
}

// The per-level log counters as statistics, in level order.
struct LogCounterEntries {
  // FlushLogCounters indexes this array with the LogType value, so a row moved out of order would
  // book its counts under another level's name.
  ZorStaticStatisticsEntry entries[ZOR::kLogTypeCount] = {
      {"Vell/logInfo", false, ZorStatisticsType_t::counterLow, "Count of info logs"},
      {"Vell/logNotice", false, ZorStatisticsType_t::counterLow, "Count of notice logs"},
      {"Vell/logWarn", false, ZorStatisticsType_t::counterLow, "Count of warning logs"},
      {"Vell/logErr", false, ZorStatisticsType_t::counterLow, "Count of error logs"},
  };
};

bool HeapsValid() {
  return ZORValidateGuardedBlocks();
}

}  // namespace

VellOS& VellOSInstance() {
  // Placement new into static storage needs no heap block, and because s_os is a plain pointer no
  // destructor is registered to run at exit.
  alignas(VellOSObject) static unsigned char s_storage[sizeof(VellOSObject)];
  static VellOSObject* s_os = new (s_storage) VellOSObject;
  return *s_os;
}

VellOS::VellOS()
    : m_terminationSteps(
          NamedStdAllocator<VellTerminationStep>("VellOS/mIndispensableTerminationSteps")) {
  pid = static_cast<int32_t>(ZorGetCurrentProcessId());
  m_startStamp = ZorGetTimestamp();
  VeOS = this;
  firstField = 128;
  // The clock is set before GetActualTime reads it. That one reading then seeds the wall clock,
  // the sim clock and time dilation, so all three start from the same value.
  SetTime(0);
  const int64_t now = GetActualTime();
  wallclockTime = now;
  simTime = now;
  m_timeDilation.Start(now);
  timeSyncAdjustFactor = 0.02;
  m_cycleTimer.Reset();
  // The callback reaches the object through VellOSInstance. If another thread calls it while this
  // constructor still runs, the initialisation of the function's static makes that thread wait
  // until the object is complete.
  TioSetOnTaskletScheduledCallback(&OnTaskletScheduled);
  m_sleepWake.StartWakeupThread();
  ZorStatistics::Init();
}

// True only when the Python side has started. Every failure returns false, and a failed Python
// start is taken down again first.
bool VellOS::Startup(int32_t optimisationLevel, bool asPythonExtension) {
  m_hostProcess = !asPythonExtension;
  if (!InitVerificationContext()) {
    LogError(kVellErrorPlain, &Clsid(), "VellOS::Startup(): InitVerificationContext failed");
    return false;
  }
  sleeptime = 10000;
  overridefg = 0;
  framesTotal = 0;
  ioRunsTotal = 0;
  ResetFrameRate();
  fpsRefreshRate = 10'000'000;
  lockFramerate = 0.0;

  static const Ve::Clsid s_pyosClsid("vell", "VellPyOS");
  void* created = nullptr;
  // The result comes back as void*, so the interface asked for and the type cast to must stay the
  // same.
  if (VeClasses && VeClasses->CreateInstance(s_pyosClsid, IVellPyOS::IID(), &created))
    PyOS = static_cast<IVellPyOS*>(created);
  if (PyOS) {
    PyOS->SetOptimisationLevel(optimisationLevel);
    if (PyOS->Startup()) return true;
    // The resource manager is stopped and released between the two shutdown phases, and PyOS is
    // released last. Clearing the pointer makes Run return false and PumpOS skip its Python steps.
    PyOS->Shutdown(1);
    if (VeMotherLode) {
      VeMotherLode->Stop();
      VeMotherLode->Unlock();
      VeMotherLode = nullptr;
    }
    PyOS->Shutdown(2);
    PyOS->Unlock();
    PyOS = nullptr;
  }
  return false;
}

bool VellOS::Run() {
  if (!PyOS) return false;
  // With the "py" argument in an unpackaged build the interpreter's own main replaces the main
  // loop, and its exit code 0 counts as success.
  if (!PyOS->IsPackaged() && HasStartupArg(L"py")) return RunPyMain() == 0;
  PyCpp::Ref wrapper = PyCpp::Ref::Steal(VellWrapObjectForPython(GetRoot()));
  if (!wrapper) {
    PyOS->PyError(nullptr);
    return false;
  }
  // Calls StacklessMain by its Python name, so that it runs inside the main tasklet and finds that
  // tasklet as the current one.
  PyCpp::Ref result =
      PyCpp::Ref::Steal(PyStackless_CallMethod_Main(wrapper.get(), "StacklessMain", nullptr));
  if (result) return true;
  // A SystemExit ends the run with the exit code the patched sys.exit recorded.
  if (PyErr_ExceptionMatches(PyExc_SystemExit)) {
    PyErr_Clear();
    return true;
  }
  PyOS->PyError(nullptr);
  return false;
}

PyObject* VellOS::StacklessMain() {
  if (HasStartupArg(L"telemetryServer")) {
    const std::wstring server = GetStartupArgValue(L"telemetryServer");
    const std::string narrow = PlatformWideToNative(server);
    VellGetStatistics()->SetTelemetryBufferSize(0x800000);
    VellGetStatistics()->StartTelemetry(narrow.c_str(), 0.0f);
  }
  VellGetStatistics()->Update();

  {
    PyCpp::Ref current = PyCpp::Ref::Steal(PyStackless_GetCurrent());
    if (!current) {
      // Returning null without an exception set would itself be an error to the interpreter, so
      // one is supplied if the call left none.
      if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "no current tasklet");
      return nullptr;
    }
    // The main tasklet may never block.
    PyTasklet_SetBlockTrap(current.get(), 1);
  }

  PyCpp::Ref autoexec = PyCpp::Ref::Steal(PyImport_ImportModule("autoexec"));
  if (!autoexec) return nullptr;
  PyCpp::Ref run = PyCpp::Ref::Steal(PyObject_GetAttrString(autoexec.get(), "run"));
  if (!run) {
    // `run` is optional: without it the error is dropped and the loop starts. A failed import of
    // autoexec or an exception from `run` ends the method before the first frame.
    PyErr_Clear();
  } else {
    PyCpp::Ref result = PyCpp::Ref::Steal(PyObject_CallNoArgs(run.get()));
    if (!result) return nullptr;
  }

  bool ending = false;
  while (!ending) {
    tmTaskletZone zone(2, "Main loop");
    PlatformMessage message;
    while (PlatformPeekMessage(message)) {
      if (message.id == PlatformMessageId::Quit) {
        // The break leaves only the message loop, so one more PumpOS runs after the quit message
        // before the outer loop ends. Messages of other kinds are taken off the queue and dropped.
        ending = true;
        VellLogInMemorySaveOnQuit();
        break;
      }
    }
    VeOS->PumpOS();
  }
  Py_RETURN_NONE;
}

void VellOS::PumpOS() {
  tmTaskletZone zone(2, "VellOS/PumpOS");
  if (VeCrashes) {
    const double seconds = static_cast<double>(ZorGetTimestamp() - m_startStamp) /
                           static_cast<double>(ZorGetTimestampFrequency());
    wchar_t text[32];
    swprintf(text, 32, L"%.1f", seconds);
    VeCrashes->SetKeyValue(L"timeSinceStartup", text);
  }
  // Hang detection is off under a debugger. (Only an armed watchdog has anything to stop.)
  if (m_frameTimeWatchdog.IsArmed() && PlatformIsDebuggerPresent()) m_frameTimeWatchdog.Stop();
  // This comes before the re-entry check below, so a nested pump also counts as a sign of life for
  // the watchdog.
  m_frameTimeWatchdog.Heartbeat();
  ITaskletTimer* timer = VellGetTaskletTimer();
  if (PyOS) PyOS->PyFlushError("PumpOS::start");
  if (timer) timer->MarkSwitchTime();
  // A script run by PumpPython can call Pump again. The nested call turns back here, so sleeping,
  // clocks and tickers run once per frame.
  if (m_inPump) return;
  m_inPump = 1;

  if (debuglevel > 0 && !HeapsValid())
    ZOR::LogFuncChannel(VellOSChannel(), ZOR::LOGTYPE_ERR, 0,
                        "Heap corrupt - I'm at the top of the vell pump");

  {
    VellTimerContext system("VeOS::System");
    {
      tmTaskletZone sleeping(2, "VellOS/PumpOS/DoSleep");
      DoSleep();
    }
    // The budget is renewed after the sleep, ready for the frame that starts here.
    ResetSleepBudget();
    m_sleepWake.SetIoDeadline(VellClockSourcesInUse().tickCount() + 15);
    VeFrameNet->DeliverCPackets();

    // Both stay 0 when advanceTimeInPump is off, so the slug delay and the variable or catch-up
    // tickers then get a delta of 0.0.
    int64_t now = 0;
    float delta = 0.0f;
    if (advanceTimeInPump) ComputeTimeValues(now, delta);
    if (m_endOfLastPump != 0) externalTime = now - m_endOfLastPump;
    SlugDelay(delta);

    if (PyOS) {
      VellTimerContext python("VeOS::Python");
      PyOS->PumpPython(false);
      PyOS->PyFlushError("PumpOS::end PumpPython");
    }
    // Runs after PumpPython, because the load is judged by the tasklets still runnable when that
    // run ended.
    TickSimDilationMaster();

    TickRegular();
    if (useSimpleCatchupLoop)
      TickVariable(delta);
    else
      TickCatchup(delta);

    UpdateFrameRate(now);
    if (debuglevel > 0 && !HeapsValid())
      ZOR::LogFuncChannel(VellOSChannel(), ZOR::LOGTYPE_ERR, 0,
                          "Heap corrupt - I'm at the bottom of the vell pump");

    if (VeObjectRecycler) VeObjectRecycler->Update(simTime);
    if (VeClasses) VeClasses->ProcessPendingDeletes();
    VellMemoryTrackerUpdate();
    FlushLogCounters();
    VellGetStatistics()->Update();

    if (PyOS) PyOS->PyFlushError("PumpOS::end");
    m_endOfLastPump = GetActualTime();
    // Cleared by hand as the last step. A return added between setting the flag and this line
    // would turn away every later pump.
    m_inPump = 0;
  }
}

void VellOS::SetFrameTimeTimeout(int32_t timeoutMs) {
  // Static, so the address given to the watchdog stays valid after this method returns. The fired
  // flag is cleared before the watch starts, so an earlier timeout does not carry over.
  static VellTimeoutHandler s_timeoutHandler;
  frameTimeTimeout = timeoutMs;
  s_timeoutHandler.fired = false;
  m_frameTimeWatchdog.Start(static_cast<uint32_t>(timeoutMs), &s_timeoutHandler);
}

void VellOS::TickSimDilationMaster() {
  // Loaded: tasklets were still runnable after the last time-bounded run.
  int32_t before = 0, after = 0;
  float lastRunTime = 0.0f, maximumRunTime = 0.0f;
  // When this object is not the master or Python is absent, `after` stays 0 and the frame counts
  // as not loaded.
  if (m_timeDilation.IsMaster() && PyOS)
    PyOS->GetLoadFigures(&before, &after, &lastRunTime, &maximumRunTime);
  TickSimDilationMaster(after > 0);
}

void VellOS::TickSimDilationMaster(bool loaded) {
  // The limits are passed by position, so their order must match the receiving struct. They are
  // read afresh on each tick, which lets scripts tune them while running.
  m_timeDilation.TickMaster(loaded, {minSimDilation, maxSimDilation, dilationOverloadThreshold,
                                     dilationUnderloadThreshold, dilationOverloadAdjustment,
                                     dilationUnderloadAdjustment});
}

void VellOS::TickRegular() {
  m_tickers.TickRegular(TickFrame(0.0f));
}

void VellOS::TickVariable(float deltaSeconds) {
  m_tickers.TickVariable(TickFrame(deltaSeconds));
}

void VellOS::TickCatchup(float deltaSeconds) {
  // An empty result means no wakeup is scheduled.
  if (const std::optional<int32_t> wakeMs = m_tickers.TickCatchup(TickFrame(deltaSeconds), *this))
    ScheduleWakeup(*wakeMs);
}

void VellOS::ResetFrameRate() {
  m_frameRate.Reset();
  fps = 0.0;
}

void VellOS::UpdateFrameRate(int64_t now) {
  ++framesTotal;
  fps = m_frameRate.Record(now, fpsRefreshRate, fps);
}

void VellOS::FlushLogCounters() {
  static LogCounterEntries* s_entries = new LogCounterEntries;
  for (int32_t type = 0; type < ZOR::kLogTypeCount; ++type) {
    uint32_t& counter = ZOR::GetLogCounter(static_cast<ZOR::LogType>(type));
    // Each count moves into its statistic and starts again from zero: three warnings since the
    // last pump add 3 to Vell/logWarn and leave the counter at 0.
    s_entries->entries[type].Add(static_cast<int32_t>(counter));
    counter = 0;
  }
}

void VellOS::LogError(int32_t code, const Ve::Clsid* origin, const char* format, ...) {
  va_list args;
  va_start(args, format);
  m_errorLog.Log(code, origin, format, args);
  va_end(args);
}

void VellOS::AddIndispensableTerminationStep(VellTerminationStep step) {
  // Steps are kept in the order they are added and Terminate runs them in that order. A step added
  // twice runs twice.
  m_terminationSteps.push_back(step);
}

void VellOS::Terminate(int32_t exitCode) {
  std::fprintf(stderr, "Terminating process by request - returning %d", exitCode);
  ZOR::LogFuncChannel(VellOSChannel(), ZOR::LOGTYPE_INFO, 0,
                      "Terminating process by request - returning %d", exitCode);
  for (VellTerminationStep step : m_terminationSteps) {
    // Each step has its own try block, so one that throws is logged and the remaining steps still
    // run.
    try {
      step();
    } catch (...) {
      ZOR::LogFuncChannel(VellOSChannel(), ZOR::LOGTYPE_ERR, 0,
                          "Exception thrown when executing a shutdown step");
    }
  }
  VellLogInMemorySaveOnQuit();
  ZOR::LogFuncChannel(VellOSChannel(), ZOR::LOGTYPE_INFO, 0,
                      "Shutdown callbacks finished, terminating");
  // _exit does not flush the stdio buffers, so output still held in them would be lost without
  // these calls.
  std::fflush(stderr);
  std::fflush(stdout);
  ShmLogFlush();
  // Ends at once: no static destructors, no atexit handlers, other threads left as they are.
  _exit(exitCode);
}
