// The tasklet timer: accounts the main thread's time to named contexts and logs a
// "!! timeslice" record when one context keeps the thread past the limit without a switch.
#pragma once

#include <Python.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>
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

  // The profile (active mode) as scripts read it.
  PyObject* GetTasklets(PyObject* context);
  PyObject* GetThreadTimes();
  PyObject* GetProcessTimes();
  PyObject* GetOverhead();

  int32_t timesliceWarning = 200;
  bool active = false;
  bool telemetryOn = false;
  PyObject* taskletWarnings = nullptr;  // context -> (milliseconds, count)

 private:
  // Times of one node or of the timer's own bookkeeping: ticks and thread CPU (100 ns).
  struct Times {
    int64_t ticks = 0, user = 0, kernel = 0;
  };
  struct Node {
    Node* parent;
    PyObject* context;  // a reference is held
    int64_t id;
    Times times;
    int64_t realTicks = 0;
    int32_t nCalls = 0;
    int32_t nSwitches = 0;
  };
  struct Stack {
    int64_t key;  // -1: the default stack
    Node* top = nullptr;
    std::vector<int64_t> entryTimes;
  };
  // Nodes by (parent, context object): one node a context under one parent.
  using NodeKey = std::pair<Node*, PyObject*>;

  PyObject* EnterActive(PyObject* context, int64_t now);
  void ReturnActive(int64_t now);
  PyObject* SwitchActive(int64_t taskletKey, int64_t now);
  // The time from the checkpoint to at added to node, and to the statistic named by context;
  // the checkpoint moves on separately, after the timeslice check has read it.
  void Account(Node* node, const Times& at, PyObject* context);
  void MoveCheckpoint(const Times& at);
  void CheckProfile(int64_t now, const Stack* stack, PyObject* next);
  void AddOverhead(int64_t start, const Times& startThread);
  static Times ThreadNow(int64_t ticks);
  PyObject* NodeDictionary(const Node* node, PyObject* cache);
  void ClearProfile();
  PyObject* TimesSinceReset(bool thread);

  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };

  // The simple check: a record when the old context held the thread past the limit.
  void CheckTimeslice(int64_t now, const char* what, PyObject* newContext, PyObject* oldContext);
  // True when the warning for context with ms is new or longer than the one recorded.
  bool RecordWarning(PyObject* context, int32_t ms);
  // The record's first items, and the record logged and counted.
  std::string TimeAndOrder(int32_t ms) const;
  static void IssueRecord(const std::string& record);
  int32_t MillisecondsSince(int64_t then, int64_t now) const;
  // False when the simple check surely finds the limit not reached yet, so no reading is needed.
  bool LimitMayBeReached() const;
  void EnterZone(PyObject* context);

  double m_msPerTick;
  int64_t m_lastSwitch = 0;
  int64_t m_checkpoint = 0;
  PyObject* m_current = nullptr;  // the context the main thread is in, or null for None
  bool m_pendingMark = false;
  int32_t m_zoneDepth = 0;
  std::unordered_map<std::string, PyObject*, TextHash, std::equal_to<>> m_names;
  // The names last entered, by the caller's pointer: a frame enters the same literals every
  // time, and a text compare is cheaper than hashing it. The text is compared on every hit, so
  // a pointer that now holds another text misses.
  struct NameCacheEntry {
    const char* pointer = nullptr;
    const std::string* text = nullptr;  // the key in m_names (its nodes never move)
    PyObject* name = nullptr;
  };
  std::array<NameCacheEntry, 64> m_nameCache;  // indexed by the top 6 bits of a hash

  // Active mode.
  std::unordered_map<int64_t, Stack> m_stacks;
  Stack* m_currentStack = nullptr;
  std::map<NodeKey, std::unique_ptr<Node>> m_tree;
  int64_t m_nextNodeId = 1;
  PyObject* m_knownContexts = nullptr;
  Times m_overhead;
  Times m_checkpointThread;  // thread CPU at the checkpoint
  int64_t m_resetWallTime = 0;
  int64_t m_resetThreadKernel = 0, m_resetThreadUser = 0;
  int64_t m_resetProcessKernel = 0, m_resetProcessUser = 0;
  int32_t m_osTickAtStart = 0;
};
