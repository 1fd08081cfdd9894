// The tasklet timer: accounts the main thread's time to named contexts and logs a
// "!! timeslice" record when one context keeps the thread past the limit without a switch.
#pragma once

#include <Python.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "ITaskletTimer.h"
#include "VellClass.h"
#include "python/VellPythonInterfaces.h"

class ZOR_API TaskletTimer : public ITaskletTimer, public INotify {
  VELL_CLASS(TaskletTimer, ITaskletTimer)

 public:
  TaskletTimer();
  ~TaskletTimer();
  TaskletTimer(const TaskletTimer&) = delete;
  TaskletTimer& operator=(const TaskletTimer&) = delete;

  PyObject* GetCurrentContext() override;
  float GetTimeSinceSwitch() override;
  PyObject* EnterTasklet(PyObject* context) override { return EnterContext(context, 0); }
  bool ReturnFromTasklet(PyObject* context) override;
  PyObject* SwitchTo(int64_t taskletKey) override { return SwitchAt(taskletKey, Now()); }
  bool Reset() override;
  void MarkSwitchTime() override;
  PyObject* EnterContext(PyObject* context, int32_t flag) override;
  PyObject* EnterContextByName(const char* name, int32_t flag) override;
  bool OnMemberChanged(void* member) override;

  // SwitchTo with a time stamp the caller has already read (one clock read a switch).
  PyObject* SwitchAt(int64_t taskletKey, int64_t now);
  // The timer's clock, in ticks of the high-resolution counter.
  static int64_t Now();

  int32_t timesliceWarning = 200;
  bool active = false;
  bool telemetryOn = false;
  PyObject* taskletWarnings = nullptr;  // context -> (milliseconds, count)

 private:
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };

  // The simple check: a record when the old context held the thread past the limit.
  void CheckTimeslice(int64_t now, const char* what, PyObject* newContext, PyObject* oldContext);
  // True when the warning for context with ms is new or longer than the one recorded.
  bool RecordWarning(PyObject* context, int32_t ms);
  int32_t MillisecondsSince(int64_t then, int64_t now) const;
  void EnterZone(PyObject* context);

  double m_msPerTick;
  int64_t m_lastSwitch = 0;
  int64_t m_checkpoint = 0;
  PyObject* m_current = nullptr;  // the context the main thread is in, or null for None
  bool m_pendingMark = false;
  int32_t m_zoneDepth = 0;
  std::unordered_map<std::string, PyObject*, TextHash, std::equal_to<>> m_names;
};
