// The OS object: start-up, the run loop and the frame pump, holding the frame's parts (the
// frame-rate ring, the tickers, sleeping and waking, the slug delay, the clocks, time dilation,
// the error log and the start-up arguments). One static instance, `VeOS`.
#pragma once

#include <Python.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "IVellOS.h"
#include "TrackableContainer.h"
#include "VellClass.h"
#include "VellTime.h"
#include "ZorLog.h"
#include "ZorMutex.h"
#include "os/VellClock.h"
#include "os/VellErrorLog.h"
#include "os/VellFrameRate.h"
#include "os/VellOSChannels.h"
#include "os/VellSleepWake.h"
#include "os/VellSlugDelay.h"
#include "os/VellTickers.h"
#include "os/VellTimeDilation.h"
#include "os/WatchdogThread.h"

class ZOR_API VellOS : public IVellOS, public VeInfo {
  VELL_CLASS(VellOS, IVellOS)

 public:
  VellOS();
  VellOS(const VellOS&) = delete;
  VellOS& operator=(const VellOS&) = delete;

  // IVellOS. The tickers, sleeping, time dilation and the error log are handed to their parts.
  bool Startup(int32_t optimisationLevel, bool asPythonExtension) override;
  [[noreturn]] void Terminate(int32_t exitCode) override;
  void AddIndispensableTerminationStep(VellTerminationStep step) override;
  bool IsHostProcess() override { return m_hostProcess; }
  void RegisterTicker(IVellEvents* ticker, const char* name) override {
    m_tickers.Register(ticker, name);
  }
  void UnregisterTicker(IVellEvents* ticker, const char* name) override {
    m_tickers.Unregister(ticker, name);
  }
  void RegisterForCatchupTicks(IVellCatchupTicker* ticker, const char* name, int64_t intervalMs,
                               int64_t budget) override {
    m_tickers.RegisterCatchup(ticker, name, intervalMs, budget, wallclockTime);
  }
  void UnregisterForCatchupTicks(IVellCatchupTicker* ticker, const char* name) override {
    m_tickers.UnregisterCatchup(ticker, name);
  }
  void AddSimClockRebaseListener(IVellSimClockRebaseListener* listener) override {
    m_timeDilation.AddRebaseListener(listener);
  }
  void RemoveSimClockRebaseListener(IVellSimClockRebaseListener* listener) override {
    m_timeDilation.RemoveRebaseListener(listener);
  }
  void LogError(int32_t code, const Ve::Clsid* origin, const char* format, ...) override
      __attribute__((format(printf, 4, 5)));
  const VellErrorRecord* GetError(int32_t index) override { return m_errorLog.Get(index); }
  void GetErrorString(char** text) override { m_errorLog.GetText(text); }
  const wchar_t* GetLanguageID() override { return languageID.c_str(); }
  void PumpOS() override;
  VeInfo* GetClockState() override { return this; }
  int64_t GetActualTime() override;
  void ScheduleWakeup(int32_t ms) override { m_sleepWake.ScheduleWakeup(ms); }
  int64_t GetSimTime() override { return simTime; }
  bool Run() override;
  void SetStartupArgs(const std::vector<std::wstring>& args) override;
  const std::vector<std::wstring>& GetStartupArgs() override { return m_startupArgs; }
  bool HasStartupArg(const std::wstring& key) override;
  std::wstring GetStartupArgValue(const std::wstring& key) override;
  bool UsesSimpleCatchupLoop() override { return useSimpleCatchupLoop; }

  // The frame's steps, in the order PumpOS calls them.
  void DoSleep() { m_sleepWake.Sleep(); }
  // A new frame's sleep budget: `sleeptime`.
  void ResetSleepBudget() { m_sleepWake.ResetBudget(sleeptime); }
  // The frame's actual time and its delta in seconds.
  void ComputeTimeValues(int64_t& now, float& deltaSeconds);
  void SlugDelay(float deltaSeconds) { m_slug.Delay(deltaSeconds, slugTimeMinMs, slugTimeMaxMs); }
  // The master's tick: the load is read from the Python side.
  void TickSimDilationMaster();
  // The same with the frame's load given.
  void TickSimDilationMaster(bool loaded);
  // The frame's tickers: regular ones, then variable or catch-up ones.
  void TickRegular();
  void TickVariable(float deltaSeconds);
  void TickCatchup(float deltaSeconds);
  void UpdateFrameRate(int64_t now);
  // Start-up's empty ring: fps 0.0 until a second frame is recorded.
  void ResetFrameRate();
  void FlushLogCounters();

  // The wall clock becomes t (0: the system time at its next tick).
  void SetTime(int64_t t);
  const VeTimer& CycleTimer() const { return m_cycleTimer; }

  // The frame-time watchdog: writing frameTimeTimeout (re)starts it.
  void SetFrameTimeTimeout(int32_t timeoutMs);

  // The main loop (Python method StacklessMain): null with a Python error when it failed.
  PyObject* StacklessMain();
  // Runs the interpreter's own main on the start-up arguments from "/py" on.
  int32_t RunPyMain();

  // The parts reached from other threads, by the script methods and by tests.
  VellSleepWake& SleepWake() { return m_sleepWake; }
  VellSlugDelay& Slug() { return m_slug; }
  VellTimeDilation& TimeDilation() { return m_timeDilation; }
  const VellTimeDilation& TimeDilation() const { return m_timeDilation; }

  // Stored members of the script surface (defaults as the class description lists them).
  double minSimDilation = 0.1;
  double maxSimDilation = 1.0;
  int64_t dilationOverloadThreshold = 100'000'000;
  int64_t dilationUnderloadThreshold = 20'000'000;
  double dilationOverloadAdjustment = 0.8254;
  double dilationUnderloadAdjustment = 1.059254;
  float slugTimeMinMs = 0.0f;
  float slugTimeMaxMs = 0.0f;
  bool useSimpleCatchupLoop = true;
  bool useNominalDeltaT = false;
  bool useSmoothedDeltaT = false;
  float nominalDeltaT_sec = 0.033f;
  float timeScaler = 1.0f;
  int32_t debuglevel = 0;
  std::wstring languageID = L"EN";
  int32_t pid = 0;
  int64_t externalTime = 0;
  bool useRDTSC = false;
  PyObject* frameClock = nullptr;
  bool advanceTimeInPump = true;
  int64_t timeSyncAdjust = 0;
  double timeSyncAdjustFactor = 0.02;
  int32_t frameTimeTimeout = 0;

 private:
  // The smoothed clock reading of the frame; `actualNow` is the actual time just read.
  int64_t FrameSample(int64_t actualNow);
  VellTickFrame TickFrame(float deltaSeconds) const {
    return {*this, deltaSeconds, debuglevel > 0};
  }

  bool m_hostProcess = true;
  uint8_t m_inPump = 0;
  int64_t m_endOfLastPump = 0;
  uint64_t m_startStamp = 0;
  TrackableStdVector<VellTerminationStep> m_terminationSteps;

  VellFrameRate m_frameRate;
  VellTickers m_tickers;
  VellSleepWake m_sleepWake;
  VellSlugDelay m_slug;

  // Clock and its offset to UTC; GetActualTime serialises them.
  SuperTime m_clock;
  int64_t m_clockOffset = 0;
  Zor::CriticalSection m_clockSection;
  VeTimer m_cycleTimer;
  bool m_timeValuesStarted = false;
  int64_t m_lastActual = 0;
  int64_t m_lastSample = 0;

  VellTimeDilation m_timeDilation{*this};
  VellErrorLog m_errorLog{muteNextError};
  WatchdogThread m_frameTimeWatchdog{"FrameTime"};

  std::vector<std::wstring> m_startupArgs;
  std::map<std::wstring, std::wstring> m_startupArgMap;
};

// The OS object; built on first use, never destroyed (threads and exit steps use it to the
// end of the process, after the interpreter may be gone).
ZOR_API VellOS& VellOSInstance();
