// The OS object's interface, its clock record and the singleton `VeOS`: the process's main
// loop, its clocks, the error log and the start-up arguments.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "IRoot.h"
#include "ZorExport.h"

// The record handed out by GetClockState and shared with the host; field order is fixed.
struct VeInfo {
  int32_t firstField = 128;   // nothing in this library reads it
  int64_t wallclockTime = 0;  // the frame's wall-clock time, 100 ns since 1601 UTC
  int64_t simTime = 0;        // the frame's simulation time
  double simDilation = 1.0;
  double desiredSimDilation = 1.0;
  double fps = 0.0;
  int64_t fpsRefreshRate = 10'000'000;
  double lockFramerate = 0.0;
  int32_t framesTotal = 0;
  int32_t ioRunsTotal = 0;
  int32_t sleeptime = 10000;
  int32_t overridefg = 0;
  uint8_t muteNextError = 0;
  bool miniDump = false;
  // Read by the host only; they hold these values for the life of the process.
  double hostScale = 1.0;
  int64_t hostValue = 0;
  int32_t hostIndex = -1;
};

// One entry of the error log.
struct VellErrorRecord {
  int32_t code;  // -1 plain, -2 system error; 0 and -3 are commands, never stored
  const Ve::Clsid* origin;
  char* description;  // tracked text, may be null
  int64_t sequence;
  uint32_t systemError;
};

// Error-log codes with a meaning of their own.
inline constexpr int32_t kVellErrorClear = 0;
inline constexpr int32_t kVellErrorPlain = -1;
inline constexpr int32_t kVellErrorSystem = -2;
inline constexpr int32_t kVellErrorFlush = -3;

using VellTerminationStep = void (*)();

// A regular ticker: called once a frame with the frame's wall-clock and simulation times.
class IVellEvents {
 public:
  virtual void Tick(int64_t wallclockTime, int64_t simTime, const char* name) = 0;

 protected:
  ~IVellEvents() = default;
};

// A catch-up ticker: ticked as often as its interval needs to reach the frame's time (within
// its budget), then told once that the frame's ticks are over.
class IVellCatchupTicker {
 public:
  virtual void Tick(int64_t wallclockTime, float deltaSeconds, const char* name) = 0;
  virtual void AfterTicks(int64_t wallclockTime, const char* name) = 0;

 protected:
  ~IVellCatchupTicker() = default;
};

// Native code told when a simulation-clock init moves the simulation time.
class IVellSimClockRebaseListener {
 public:
  virtual void OnSimClockRebase(int64_t oldSimTime, int64_t newSimTime) = 0;

 protected:
  ~IVellSimClockRebaseListener() = default;
};

class IVellOS : public IRoot {
 public:
  VELL_INTERFACE_ID(IVellOS)

  virtual bool Startup(int32_t optimisationLevel, bool asPythonExtension) = 0;
  [[noreturn]] virtual void Terminate(int32_t exitCode) = 0;
  virtual void AddIndispensableTerminationStep(VellTerminationStep step) = 0;
  virtual bool IsHostProcess() = 0;
  // A pair is identified by the ticker and name pointers, not by the text.
  virtual void RegisterTicker(IVellEvents* ticker, const char* name) = 0;
  virtual void UnregisterTicker(IVellEvents* ticker, const char* name) = 0;
  // interval in ms, budget in 100 ns units.
  virtual void RegisterForCatchupTicks(IVellCatchupTicker* ticker, const char* name,
                                       int64_t intervalMs, int64_t budget) = 0;
  virtual void UnregisterForCatchupTicks(IVellCatchupTicker* ticker, const char* name) = 0;
  // Added unless present; removed at the first match.
  virtual void AddSimClockRebaseListener(IVellSimClockRebaseListener* listener) = 0;
  virtual void RemoveSimClockRebaseListener(IVellSimClockRebaseListener* listener) = 0;
  virtual void LogError(int32_t code, const Ve::Clsid* origin, const char* format, ...)
      __attribute__((format(printf, 4, 5))) = 0;
  virtual const VellErrorRecord* GetError(int32_t index) = 0;
  virtual void GetErrorString(char** text) = 0;
  virtual const wchar_t* GetLanguageID() = 0;
  virtual void PumpOS() = 0;
  virtual VeInfo* GetClockState() = 0;
  virtual int64_t GetActualTime() = 0;
  virtual void ScheduleWakeup(int32_t ms) = 0;
  virtual int64_t GetSimTime() = 0;
  virtual bool Run() = 0;
  virtual void SetStartupArgs(const std::vector<std::wstring>& args) = 0;
  virtual const std::vector<std::wstring>& GetStartupArgs() = 0;
  virtual bool HasStartupArg(const std::wstring& key) = 0;
  virtual std::wstring GetStartupArgValue(const std::wstring& key) = 0;
  virtual bool UsesSimpleCatchupLoop() = 0;

 protected:
  ~IVellOS() = default;
};

// The OS object; set by the module's start-up.
ZOR_API extern IVellOS* VeOS;

class PlatformEvent;
// The event that ends the frame pump's sleep at once (ScheduleWakeup(0) on the main thread).
PlatformEvent& VellPumpWakeEvent();
// Wakes the frame pump from any thread: work for the main thread arrived.
ZOR_API void VellWakePump();
