// The OS object: start-up, the run loop, the frame pump, sleeping and waking, the frame's
// clocks, the error log and the start-up arguments. One static instance, `VeOS`.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "IVellOS.h"
#include "PlatformWait.h"
#include "TrackableContainer.h"
#include "VellClass.h"
#include "VellTime.h"
#include "ZorLog.h"
#include "ZorMutex.h"
#include "os/VellClock.h"
#include "os/VellTimeDilation.h"
#include "os/WatchdogThread.h"

// The frame-rate ring: wall-clock times of the last frames.
inline constexpr int32_t kVellFpsRingSize = 150;

class ZOR_API VellOS : public IVellOS, public VeInfo {
  VELL_CLASS(VellOS, IVellOS)

 public:
  VellOS();
  VellOS(const VellOS&) = delete;
  VellOS& operator=(const VellOS&) = delete;

  // IVellOS
  bool Startup(int32_t optimisationLevel, bool asPythonExtension) override;
  [[noreturn]] void Terminate(int32_t exitCode) override;
  void AddIndispensableTerminationStep(VellTerminationStep step) override;
  bool IsHostProcess() override { return m_hostProcess; }
  void RegisterTicker(IVellEvents* ticker, const char* name) override;
  void UnregisterTicker(IVellEvents* ticker, const char* name) override;
  void RegisterForCatchupTicks(IVellCatchupTicker* ticker, const char* name, int64_t intervalMs,
                               int64_t budget) override;
  void UnregisterForCatchupTicks(IVellCatchupTicker* ticker, const char* name) override;
  void AddSimClockRebaseListener(IVellSimClockRebaseListener* listener) override;
  void RemoveSimClockRebaseListener(IVellSimClockRebaseListener* listener) override;
  void LogError(int32_t code, const Ve::Clsid* origin, const char* format, ...) override
      __attribute__((format(printf, 4, 5)));
  const VellErrorRecord* GetError(int32_t index) override;
  void GetErrorString(char** text) override;
  const wchar_t* GetLanguageID() override { return languageID.c_str(); }
  void PumpOS() override;
  VeInfo* GetClockState() override { return this; }
  int64_t GetActualTime() override;
  void ScheduleWakeup(int32_t ms) override;
  int64_t GetSimTime() override { return simTime; }
  bool Run() override;
  void SetStartupArgs(const std::vector<std::wstring>& args) override;
  const std::vector<std::wstring>& GetStartupArgs() override { return m_startupArgs; }
  bool HasStartupArg(const std::wstring& key) override;
  std::wstring GetStartupArgValue(const std::wstring& key) override;
  bool UsesSimpleCatchupLoop() override { return useSimpleCatchupLoop; }

  // The frame's pieces, in the order PumpOS calls them.
  void DoSleep();
  // The frame's actual time and its delta in seconds.
  void ComputeTimeValues(int64_t& now, float& deltaSeconds);
  void SlugDelay(float deltaSeconds);
  void UpdateFrameRate(int64_t now);
  // Start-up's empty ring: fps 0.0 until a second frame is recorded.
  void ResetFrameRate();
  void FlushLogCounters();
  // The frame's tickers: regular ones, then variable or catch-up ones.
  void TickRegular();
  void TickVariable(float deltaSeconds);
  void TickCatchup(float deltaSeconds);
  // The wall clock becomes t (0: the system time at its next tick).
  void SetTime(int64_t t);
  const VeTimer& CycleTimer() const { return m_cycleTimer; }

  // Time dilation. The frame's simulation time from its wall-clock time and smoothed delta.
  void AdvanceSimTime(int64_t smoothedDelta);
  // The master's tick, once a frame: the load is read from the Python side.
  void TickSimDilationMaster();
  // The same with the frame's load given.
  void TickSimDilationMaster(bool loaded);
  // A received time-dilation message (main thread, from the network object's delivery).
  void ReceiveSimClockMessage(uint64_t senderId, int32_t packetKey, const char* payload,
                              int32_t length);
  void EnableSimDilation(int64_t offset);
  void RegisterClientIDForSimTimeUpdates(uint64_t clientId);
  // False, with the error logged, for an id that is not registered.
  bool UnregisterClientIDForSimTimeUpdates(uint64_t clientId);
  const VellTimeDilationState& TimeDilationState() const { return m_dilation; }

  // The frame-time watchdog: writing frameTimeTimeout (re)starts it.
  void SetFrameTimeTimeout(int32_t timeoutMs);

  // The host I/O layer scheduled a tasklet (any thread).
  void OnIoScheduled(bool force);
  // One pass of the wake-up thread: a held-back I/O wake-up whose deadline passed.
  void WakeHeldBackIo();
  int32_t SleepBudget() const { return m_sleepBudget; }
  // A new frame's budget: `sleeptime`.
  void ResetSleepBudget() { m_sleepBudget = sleeptime; }
  void SetIoDeadline(uint32_t tick) { m_ioDeadline.store(tick, std::memory_order_relaxed); }

  // The main loop (Python method StacklessMain): null with a Python error when it failed.
  PyObject* StacklessMain();
  // Runs the interpreter's own main on the start-up arguments from "/py" on.
  int32_t RunPyMain();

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

  // Slug state.
  float m_slugCurrent = 0.0f;
  float m_slugRate = 1.0f;
  bool m_slugRising = true;

  // The wake events: A wakes now, B is the fast I/O wake-up.
  PlatformEvent& m_wakeEventA = VellPumpWakeEvent();
  PlatformEvent m_wakeEventB;
  // Shared with the host's I/O threads and the wake-up thread.
  std::atomic<bool> m_fastWakeup{false};
  std::atomic<bool> m_manualWakeup{true};
  std::atomic<bool> m_ioPending{false};
  std::atomic<uint32_t> m_ioDeadline{0};

 private:
  struct ErrorLog;
  struct TickerEntry {
    IVellEvents* ticker;  // null once unregistered during a walk
    const char* name;
  };
  struct CatchupRecord {
    IVellCatchupTicker* ticker;
    const char* name;
    int64_t nextDue;  // wall clock, 100 ns
    int64_t interval;
    int64_t remainingBudget;
    int64_t fullBudget;
    bool ticked;
    bool removed;  // unregistered during a walk; freed when the walk ends
  };

  // Drops the entries and records unregistered while a walk was under way.
  void PurgeTickers();
  void AfterTicker(const char* name);

  [[gnu::format(printf, 4, 0)]] void LogErrorV(int32_t code, const Ve::Clsid* origin,
                                               const char* format, va_list args);
  void ApplySyncBases();
  void SteerSimDilation(int64_t smoothedDelta);
  void QueueSyncBase(const VellSyncBase& base);
  void StartWakeupThread();
  int64_t FrameSample();

  bool m_hostProcess = true;
  uint8_t m_inPump = 0;
  int32_t m_sleepBudget = 0;
  int64_t m_fpsRing[kVellFpsRingSize] = {};
  int32_t m_fpsIndex = -1;
  int32_t m_fpsRecorded = 0;  // ring entries written since start-up, up to the ring's size
  int64_t m_endOfLastPump = 0;
  uint64_t m_startStamp = 0;
  TrackableStdVector<VellTerminationStep> m_terminationSteps;
  TrackableStdVector<TickerEntry> m_tickers;
  TrackableStdVector<CatchupRecord*> m_catchupHeap;
  int32_t m_tickerWalks = 0;

  // Clock and its offset to UTC; GetActualTime serialises them.
  SuperTime m_clock;
  int64_t m_clockOffset = 0;
  Zor::CriticalSection m_clockSection;
  VeTimer m_cycleTimer;
  bool m_timeValuesStarted = false;
  int64_t m_lastActual = 0;
  int64_t m_lastSample = 0;

  ZorMutex m_errorLogMutex;
  TrackableStdVector<VellErrorRecord> m_errorLog;
  int64_t m_errorSequence = 0;

  VellTimeDilationState m_dilation;
  WatchdogThread m_frameTimeWatchdog{"FrameTime"};

  std::vector<std::wstring> m_startupArgs;
  std::map<std::wstring, std::wstring> m_startupArgMap;
};

// The OS object; built on first use, never destroyed (threads and exit steps use it to the
// end of the process, after the interpreter may be gone).
ZOR_API VellOS& VellOSInstance();

// Log channels of the OS object.
ZorLogChannel_t& VellOSChannel();    // "vell"/"OS"
ZorLogChannel_t& VellErrChannel();   // "vell"/"ERR"
ZorLogChannel_t& VellMainChannel();  // "vell"/"Main"
