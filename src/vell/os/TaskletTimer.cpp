// The tasklet timer: contexts entered and left in pairs, switches reported by the Python pump,
// the timeslice warning record and the `vell.TaskletTimer` script surface.
#include "os/TaskletTimer.h"

#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "PyCpp.h"
#include "ZorLog.h"
#include "ZorStatisticsEntry.h"
#include "ZorTelemetry.h"
#include "IVellOS.h"
#include "ZorThread.h"
#include "os/VellClock.h"
#include "python/VellModuleRegistry.h"
#include "python/VellPyCall.h"
#include "python/VellPyErrors.h"

namespace {

// Charges the running time of tasklets to nested contexts and warns when one runs too long without
// a switch. Entering, returning and switching compare the time since m_checkpoint with
// timesliceWarning and then update the open context. With active off only m_current is tracked.
// With it on, each tasklet key has a stack of open contexts whose levels are nodes of the shared
// m_tree, and the interval since the checkpoint is charged to the node on top. Reset makes the
// dictionaries and the starting times, and runs again whenever active changes.
ZorLogChannel_t s_timerChannel("vell", "TaskletTimer");

// Never deleted, like the map of statistics below, so a warning issued while statics are destroyed
// still finds it.
ZorStaticStatisticsEntry& TimesliceWarnings() {
  static auto* entry =
      new ZorStaticStatisticsEntry("Vell/TimesliceWarnings", false, ZorStatisticsType_t::counterLow,
                                   "Count of timeslice warnings issued");
  return *entry;
}

// The allocator's memory context: the id of the open node (-1 for none). The host runtime has
// no allocator that reads it; it is kept for one that would.
thread_local int64_t t_memoryContext = -1;

void SetMemoryContext(const void* node, int64_t id) {
  t_memoryContext = node ? id : -1;
}

// Per-context time statistics of the active mode, by the context's text.
std::map<std::string, std::unique_ptr<ZorStaticStatisticsEntry>>& StatsMap() {
  static auto* s_map = new std::map<std::string, std::unique_ptr<ZorStaticStatisticsEntry>>;
  return *s_map;
}

void AddToStatistic(PyObject* context, double seconds) {
  // Only text contexts have a statistic; others are left out without an error.
  if (!context || !PyUnicode_Check(context)) return;
  const char* text = PyUnicode_AsUTF8(context);
  if (!text) {
    PyErr_Clear();
    return;
  }
  // A text seen for the first time gets an empty pointer here, and the entry is then made under
  // that text. Reset empties the map again.
  auto& entry = StatsMap()[text];
  if (!entry)
    entry = std::make_unique<ZorStaticStatisticsEntry>(text, true, ZorStatisticsType_t::time,
                                                       "Tasklet timer");
  entry->Add(seconds);
}

PyObject* NoContext() {
  // The static keeps one reference for good; each caller gets another and has to release it.
  static PyObject* s_text = PyUnicode_InternFromString("<NO CONTEXT>");
  return Py_NewRef(s_text);
}

// The text of a context for a record; "<bad>" when it has none.
std::string ContextText(PyObject* context) {
  PyCpp::Ref text = PyCpp::Ref::Steal(PyObject_Str(context ? context : Py_None));
  const char* utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
  if (!utf8) {
    PyErr_Clear();
    return "<bad>";
  }
  return utf8;
}

TaskletTimer* Self(PyObject* self) {
  return VellSelf<TaskletTimer>(self);
}

PyObject* PyGetCurrent(PyObject* self, PyObject*) {
  TaskletTimer* timer = Self(self);
  return timer ? timer->GetCurrentContext() : nullptr;
}

PyObject* PyGetElapsed(PyObject* self, PyObject*) {
  TaskletTimer* timer = Self(self);
  return timer ? PyFloat_FromDouble(timer->GetTimeSinceSwitch()) : nullptr;
}

// The result is the context that was open before, which is what ReturnFromTasklet expects as its
// argument while active is off.
PyObject* PyEnterTasklet(PyObject* self, PyObject* args) {
  PyObject* context;
  int flag = 0;
  TaskletTimer* timer = Self(self);
  if (!timer || !PyArg_ParseTuple(args, "O|i:EnterTasklet", &context, &flag)) return nullptr;
  return timer->EnterContext(context, flag);
}

PyObject* PyReturnFromTasklet(PyObject* self, PyObject* args) {
  PyObject* context;
  TaskletTimer* timer = Self(self);
  if (!timer || !PyArg_ParseTuple(args, "O:ReturnFromTasklet", &context)) return nullptr;
  timer->ReturnFromTasklet(context);
  Py_RETURN_NONE;
}

PyObject* PyReset(PyObject* self, PyObject*) {
  TaskletTimer* timer = Self(self);
  if (!timer) return nullptr;
  timer->Reset();
  Py_RETURN_NONE;
}

// Without an argument context stays null and all paths are listed. None counts as a context to
// look for.
PyObject* PyGetTasklets(PyObject* self, PyObject* args) {
  PyObject* context = nullptr;
  TaskletTimer* timer = Self(self);
  if (!timer || !PyArg_ParseTuple(args, "|O:GetTasklets", &context)) return nullptr;
  return timer->GetTasklets(context);
}

PyObject* PyGetThreadTimes(PyObject* self, PyObject*) {
  TaskletTimer* timer = Self(self);
  return timer ? timer->GetThreadTimes() : nullptr;
}

PyObject* PyGetProcessTimes(PyObject* self, PyObject*) {
  TaskletTimer* timer = Self(self);
  return timer ? timer->GetProcessTimes() : nullptr;
}

PyObject* PyGetOverhead(PyObject* self, PyObject*) {
  TaskletTimer* timer = Self(self);
  return timer ? timer->GetOverhead() : nullptr;
}

PyObject* GetTaskletWarnings(PyObject* self) {
  TaskletTimer* timer = Self(self);
  if (!timer) return nullptr;
  // The first Reset makes the dictionary. It also clears the profile and restarts the times.
  if (!timer->taskletWarnings) timer->Reset();
  return Py_XNewRef(timer->taskletWarnings);
}

// Only a dictionary: the warning record reads and writes it as one.
PyObject* SetTaskletWarnings(PyObject* self, PyObject* value) {
  TaskletTimer* timer = Self(self);
  if (!timer) return nullptr;
  if (!value || !PyDict_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "taskletWarnings must be a dict");
    return nullptr;
  }
  // Warnings are written into this very object, so a script that keeps the dictionary sees later
  // ones in it.
  Py_SETREF(timer->taskletWarnings, Py_NewRef(value));
  Py_RETURN_NONE;
}

bool TaskletTimerFactory(const Ve::IID& iid, void** out) {
  return VellClassFactory<RootRefLockWR<TaskletTimer>>(iid, out);
}

VellRegisterClass s_class(Ve::ClassRegistration{TaskletTimer::ClassType_(), &TaskletTimerFactory,
                                                0});

}  // namespace

VELL_DEFINE_CLASS(TaskletTimer, "vell", "TaskletTimer", "Accounts tasklet time to contexts") {
  using Ve::EditNotify;
  using Ve::EditReadWrite;
  c.Interface<ITaskletTimer>();
  c.Interface<INotify>();
  c.Member("timesliceWarning", &TaskletTimer::timesliceWarning, EditReadWrite,
           "Max. acceptable timeslice in ms. for tasklet (0=disable).");
  // EditNotify brings a change of this member to OnMemberChanged, which resets the timer; the
  // others are simply read at the next event.
  c.Member("active", &TaskletTimer::active, EditReadWrite | EditNotify, "is the timer on or off");
  c.Member("telemetryOn", &TaskletTimer::telemetryOn, EditReadWrite,
           "are we reporting to Telemetry");
  c.Property("taskletWarnings", Ve::VarPyObject, &GetTaskletWarnings, &SetTaskletWarnings,
             EditReadWrite,
             "Dictionary of tasklets that have run over the timeslice warning period.\nThe key is "
             "the context of the tasklet - the value is a tuple of the\ntasklet id and the number "
             "of times the tasklet has run over.");
  c.Method("GetCurrent", PyGetCurrent, "");
  c.Method("GetElapsed", PyGetElapsed, "");
  c.Method("EnterTasklet", PyEnterTasklet, "");
  c.Method("ReturnFromTasklet", PyReturnFromTasklet, "");
  c.Method("Reset", PyReset, "");
  c.Method("GetTasklets", PyGetTasklets, "");
  c.Method("GetThreadTimes", PyGetThreadTimes, "");
  c.Method("GetProcessTimes", PyGetProcessTimes, "");
  c.Method("GetOverhead", PyGetOverhead, "");
}

// The dictionary is made by the first Reset: the timer may be built before the interpreter.
TaskletTimer::TaskletTimer() : m_msPerTick(1000.0 / static_cast<double>(HiResTime().Frequency())) {}

// ClearProfile releases the contexts held by the nodes; the rest are the timer's own references.
// m_nameCache only borrows from m_names and has nothing to release.
TaskletTimer::~TaskletTimer() {
  ClearProfile();
  Py_CLEAR(m_knownContexts);
  Py_CLEAR(taskletWarnings);
  Py_CLEAR(m_current);
  for (auto& [text, name] : m_names) Py_DECREF(name);
}

// In ticks of the counter, not milliseconds; m_msPerTick converts.
int64_t TaskletTimer::Now() {
  return static_cast<int64_t>(VellClockSourcesInUse().counter());
}

int32_t TaskletTimer::MillisecondsSince(int64_t then, int64_t now) const {
  // 0 marks a time that was never taken and counts as nothing elapsed. With a counter of 10 MHz
  // m_msPerTick is 0.0001, so 259'999 ticks give 25 ms: the fraction is dropped.
  return then == 0 ? 0 : static_cast<int32_t>(static_cast<double>(now - then) * m_msPerTick);
}

// Entering and returning sit on every frame's hot path, and a counter read costs several times a
// coarse one. The coarse clock is the same clock, never ahead and at most its lag behind, so an
// elapsed time that stays below the limit even with the lag added decides the check exactly as
// a full reading would.
bool TaskletTimer::LimitMayBeReached() const {
  if (timesliceWarning > 0 && m_checkpoint == 0) return false;  // the elapsed time counts as 0
  uint64_t coarse = 0;
  // True means only that the full check has to decide, so it is also the answer for a negative
  // limit and where no coarse counter can be read.
  if (timesliceWarning <= 0 || !VellReadCoarseCounter(coarse)) return true;
  // With a limit of 100 ms, a coarse reading of 60 ms and a lag of, say, 16 ms, the latest
  // possible value is 76 ms and the exact reading can be skipped.
  const double latestMs =
      static_cast<double>(static_cast<int64_t>(coarse) - m_checkpoint) * m_msPerTick +
      kVellCoarseCounterLagMs;
  return latestMs >= timesliceWarning;
}

PyObject* TaskletTimer::GetCurrentContext() {
  // Asks the active mode's stack. m_current is not consulted, so without an open stack the answer
  // is the placeholder text.
  if (m_currentStack && m_currentStack->top) return Py_NewRef(m_currentStack->top->context);
  return NoContext();
}

float TaskletTimer::GetTimeSinceSwitch() {
  if (m_lastSwitch == 0) return 0.0f;
  return static_cast<float>(static_cast<double>(Now() - m_lastSwitch) * m_msPerTick);
}

void TaskletTimer::MarkSwitchTime() {
  // Moving both starts a new slice: warnings are gated on m_checkpoint and report the time since
  // m_lastSwitch.
  m_lastSwitch = m_checkpoint = Now();
}

// The stacks go first because they point at nodes of m_tree, and m_currentStack points into
// m_stacks. Each node owns a reference to its context that has to be released by hand.
void TaskletTimer::ClearProfile() {
  m_stacks.clear();
  m_currentStack = nullptr;
  for (auto& [key, node] : m_tree) Py_DECREF(node->context);
  m_tree.clear();
  m_nextNodeId = 1;
}

// Starts all measurements anew. The dictionaries are emptied in place, so a script holding
// taskletWarnings keeps the live one. Contexts open at this moment are forgotten; in active mode a
// return that finds no open stack does nothing.
bool TaskletTimer::Reset() {
  ClearProfile();
  if (m_knownContexts)
    PyDict_Clear(m_knownContexts);
  else
    m_knownContexts = PyDict_New();
  if (taskletWarnings)
    PyDict_Clear(taskletWarnings);
  else
    taskletWarnings = PyDict_New();
  Py_CLEAR(m_current);
  ZorGetThreadTimes(m_resetThreadKernel, m_resetThreadUser);
  ZorGetProcessTimes(m_resetProcessKernel, m_resetProcessUser);
  m_resetWallTime = VellClockSourcesInUse().systemTime();
  m_osTickAtStart = VeOS ? VeOS->GetClockState()->firstField : 0;
  m_lastSwitch = m_checkpoint = Now();
  // Uses the tick value just stored, so counter and thread times start from one common point.
  m_checkpointThread = ThreadNow(m_checkpoint);
  m_overhead = {};
  StatsMap().clear();
  return true;
}

bool TaskletTimer::OnMemberChanged(void* member) {
  // The two modes keep their contexts differently, so turning the timer on or off starts from an
  // empty state.
  if (member == &active) Reset();
  return true;
}

void TaskletTimer::EnterZone(PyObject* context) {
  ZorTelemetryApi* api = g_zorTelemetryApi.load(std::memory_order_acquire);
  if (!api) return;
  static uint32_t s_site = 0;
  const std::string text = ContextText(context);
  api->enterZone(kZorTelemetryCapturePython, 0, __FILE__, &s_site, __LINE__, "%s", text.c_str());
  // Counted only when a zone was really opened. ReturnFromTasklet leaves a zone only while this is
  // above 0, which also covers telemetry being switched on between an entry and its return.
  ++m_zoneDepth;
}

PyObject* TaskletTimer::EnterContext(PyObject* context, int32_t flag) {
  if (telemetryOn) EnterZone(context);
  // Kept until the next return, which then restarts the slice. A nested entry overwrites it with
  // its own flag.
  m_pendingMark = flag != 0;
  if (active) return EnterActive(context, Now());
  if (timesliceWarning != 0 && LimitMayBeReached())
    CheckTimeslice(Now(), "entering", context, m_current);
  // The reference held by m_current passes to the caller, so it is not released here.
  PyObject* previous = m_current ? m_current : Py_NewRef(Py_None);
  m_current = Py_NewRef(context);
  return previous;
}

PyObject* TaskletTimer::EnterContextByName(const char* name, int32_t flag) {
  if (!name) name = "(null)";
  // Fibonacci hashing of the pointer: literals lie close together.
  NameCacheEntry& cached =
      m_nameCache[(reinterpret_cast<uintptr_t>(name) * 0x9E3779B97F4A7C15u) >> 58];
  // The shift leaves 6 bits, one of 64 slots. A matching pointer is not enough, since the same
  // address may hold another text by now, so the text is compared too.
  if (cached.pointer == name && std::strcmp(cached.text->c_str(), name) == 0)
    return EnterContext(cached.name, flag);
  auto found = m_names.find(std::string_view(name));
  if (found == m_names.end()) {
    // Bytes that are not valid UTF-8 are replaced instead of making the entry fail. m_names keeps
    // the reference until the timer is destroyed.
    PyObject* text = PyUnicode_DecodeUTF8(name, static_cast<Py_ssize_t>(strlen(name)), "replace");
    if (!text) return nullptr;
    PyUnicode_InternInPlace(&text);
    found = m_names.emplace(name, text).first;
  }
  // Borrows the key and the object from m_names, which must therefore keep its entries in place. A
  // name that falls on a used slot takes it over.
  cached = {name, &found->first, found->second};
  return EnterContext(found->second, flag);
}

bool TaskletTimer::ReturnFromTasklet(PyObject* context) {
  if (telemetryOn && m_zoneDepth > 0) {
    if (ZorTelemetryApi* api = g_zorTelemetryApi.load(std::memory_order_acquire))
      api->leaveZone(kZorTelemetryCapturePython);
    --m_zoneDepth;
  }
  // Done before the checks below: the time since the checkpoint drops to about 0, so the time
  // spent in a context entered with the flag does not lead to a timeslice warning on return.
  if (m_pendingMark) {
    MarkSwitchTime();
    m_pendingMark = false;
  }
  if (active) {
    ReturnActive(Now());
    return true;
  }
  if (timesliceWarning != 0 && LimitMayBeReached())
    CheckTimeslice(Now(), "returning to", context, m_current);
  // None and null both mean no context and are stored as null, which EnterContext and SwitchAt
  // turn back into None.
  Py_XSETREF(m_current, context && context != Py_None ? Py_NewRef(context) : nullptr);
  return true;
}

// Ends the slice of the tasklet being left. The check needs the old checkpoint and switch time, so
// these move afterwards. With active off the incoming tasklet starts without a context, and the
// caller receives the one left behind together with its reference.
PyObject* TaskletTimer::SwitchAt(int64_t taskletKey, int64_t now) {
  if (active) return SwitchActive(taskletKey, now);
  if (timesliceWarning != 0) CheckTimeslice(now, "switching to", Py_None, m_current);
  m_lastSwitch = m_checkpoint = now;
  PyObject* left = m_current ? m_current : Py_NewRef(Py_None);
  m_current = nullptr;
  return left;
}

// An entry is (longest ms, number of records). Only a new maximum is recorded: from (120, 3) a
// slice of 150 ms gives (150, 4) and true, while 110 ms changes nothing and gives false. A context
// is thus reported again only when it gets worse.
bool TaskletTimer::RecordWarning(PyObject* context, int32_t ms) {
  if (!taskletWarnings || !PyDict_Check(taskletWarnings)) return false;
  PyObject* key = context ? context : Py_None;
  int32_t count = 0;
  PyObject* entry = PyDict_GetItemWithError(taskletWarnings, key);
  if (entry && PyTuple_Check(entry) && PyTuple_GET_SIZE(entry) == 2) {
    const long recorded = PyLong_AsLong(PyTuple_GET_ITEM(entry, 0));
    if (recorded >= ms) return false;
    count = static_cast<int32_t>(PyLong_AsLong(PyTuple_GET_ITEM(entry, 1)));
  }
  // Drops the error of a failed lookup or number conversion; a new entry is tried in either case.
  PyErr_Clear();
  PyCpp::Ref value = PyCpp::Ref::Steal(Py_BuildValue("(ii)", ms, count + 1));
  if (!value || PyDict_SetItem(taskletWarnings, key, value.get()) != 0) {
    PyErr_Clear();
    return false;
  }
  return true;
}

// The order is computed in single precision, as the record always had it.
std::string TaskletTimer::TimeAndOrder(int32_t ms) const {
  const float ratio = static_cast<float>(ms) / static_cast<float>(timesliceWarning);
  // The order is the power of two that covers the ratio: with a limit of 100 ms, 100 gives 0, 150
  // gives 1 and 250 gives 2. A ratio of 0 or less has no usable logarithm and gets 0.
  const int32_t order = ratio > 0.0f ? static_cast<int32_t>(std::ceil(std::log2(ratio))) : 0;
  return "\"time\": " + std::to_string(ms) + ", \"order\": " + std::to_string(order);
}

void TaskletTimer::IssueRecord(const std::string& record) {
  ZOR::LogFuncChannel(s_timerChannel, ZOR::LOGTYPE_WARN, 0, "!! timeslice %s", record.c_str());
  TimesliceWarnings().Inc();
}

void TaskletTimer::CheckTimeslice(int64_t now, const char* what, PyObject* newContext,
                                  PyObject* oldContext) {
  // With a limit of 100 ms and a switch at 0, a check at 120 records 120 and moves the checkpoint,
  // one at 180 is only 60 past it and stops here, and one at 230 records 230, the time since the
  // switch. When RecordWarning declines, the checkpoint stays and the next check tries again.
  if (MillisecondsSince(m_checkpoint, now) < timesliceWarning) return;
  // The record is made with an error pending at most rarely; it must not be lost.
  const VellPyErrorKeeper pending;
  const int32_t ms = MillisecondsSince(m_lastSwitch, now);
  if (RecordWarning(oldContext, ms)) {
    m_checkpoint = now;
    IssueRecord(TimeAndOrder(ms) + ", \"what\": \"" + what + "\", \"new\": \"" +
                ContextText(newContext) + "\", \"old\": \"" + ContextText(oldContext) + "\"");
  }
}

// ---- Active mode: per-tasklet stacks of open contexts over a tree of context nodes --------

TaskletTimer::Times TaskletTimer::ThreadNow(int64_t ticks) {
  // The ticks come from the counter, while kernel and user are the thread's CPU times in 100 ns
  // units.
  Times times{ticks, 0, 0};
  ZorGetThreadTimes(times.kernel, times.user);
  return times;
}

// Totals the cost of the bookkeeping itself. It is not subtracted elsewhere: the checkpoint is set
// to the start reading, so the same time is also part of the next interval.
void TaskletTimer::AddOverhead(int64_t start, const Times& startThread) {
  const Times end = ThreadNow(Now());
  m_overhead.ticks += end.ticks - start;
  m_overhead.user += end.user - startThread.user;
  m_overhead.kernel += end.kernel - startThread.kernel;
}

// Charges the interval since the checkpoint to node. The callers move the checkpoint afterwards;
// otherwise the next call would charge the interval again. The factor 0.001 turns milliseconds
// into seconds for the statistic.
void TaskletTimer::Account(Node* node, const Times& at, PyObject* context) {
  if (!node) return;
  node->times.ticks += at.ticks - m_checkpoint;
  node->times.user += at.user - m_checkpointThread.user;
  node->times.kernel += at.kernel - m_checkpointThread.kernel;
  AddToStatistic(context, static_cast<double>(at.ticks - m_checkpoint) * m_msPerTick * 0.001);
}

void TaskletTimer::MoveCheckpoint(const Times& at) {
  m_checkpoint = at.ticks;
  m_checkpointThread = at;
}

PyObject* TaskletTimer::EnterActive(PyObject* context, int64_t now) {
  const Times startThread = ThreadNow(now);
  // The insertion fails for a context that cannot be hashed. The entry is completed all the same,
  // so that the matching return finds its level.
  const bool known = m_knownContexts && PyDict_SetItem(m_knownContexts, context, context) == 0;
  Py_XSETREF(m_current, Py_NewRef(context));
  // No switch was seen yet, so the contexts go on a provisional stack with the key -1, which
  // SwitchActive erases when it leaves it.
  if (!m_currentStack) {
    m_currentStack = &m_stacks[-1];
    m_currentStack->key = -1;
  }
  Stack& stack = *m_currentStack;
  Node* parent = stack.top;
  Account(parent, startThread, context);
  // Measures from the checkpoint, so it has to run before MoveCheckpoint.
  if (parent && timesliceWarning != 0) CheckProfile(now, &stack, context);
  MoveCheckpoint(startThread);
  // A node stands for a context under a given parent: entering it there again adds to the same
  // node, while the same context under another parent gets a node of its own.
  std::unique_ptr<Node>& child = m_tree[NodeKey(parent, context)];
  if (!child) child.reset(new Node{parent, Py_NewRef(context), m_nextNodeId++, {}, 0, 0, 0});
  stack.entryTimes.push_back(now);
  stack.top = child.get();
  ++child->nCalls;
  SetMemoryContext(child.get(), child->id);
  AddOverhead(now, startThread);
  if (!known) return nullptr;  // the error of the failed insertion stands
  return Py_NewRef(parent ? parent->context : Py_None);
}

void TaskletTimer::ReturnActive(int64_t now) {
  const Times startThread = ThreadNow(now);
  Stack* stack = m_currentStack;
  if (!stack || !stack->top) return;
  Node* top = stack->top;
  Account(top, startThread, top->parent ? top->parent->context : nullptr);
  // realTicks runs from entry to return, including nested contexts and the time other tasklets
  // ran. times.ticks has only the intervals in which this node was on top.
  if (!stack->entryTimes.empty()) top->realTicks += now - stack->entryTimes.back();
  if (timesliceWarning != 0) CheckProfile(now, stack, nullptr);
  MoveCheckpoint(startThread);
  // The node stays in m_tree with its totals; only the stack steps back to the parent.
  stack->top = top->parent;
  if (!stack->entryTimes.empty()) stack->entryTimes.pop_back();
  SetMemoryContext(stack->top, stack->top ? stack->top->id : -1);
  Py_XSETREF(m_current, stack->top ? Py_NewRef(stack->top->context) : nullptr);
  AddOverhead(now, startThread);
}

PyObject* TaskletTimer::SwitchActive(int64_t taskletKey, int64_t now) {
  const Times startThread = ThreadNow(now);
  // m_currentStack points into m_stacks, so the container must keep its elements in place when one
  // is added.
  auto [found, created] = m_stacks.try_emplace(taskletKey);
  Stack* next = &found->second;
  if (created) next->key = taskletKey;
  // The tasklet did not change: the slice goes on, and nothing is charged or checked.
  if (next == m_currentStack) return Py_NewRef(next->top ? next->top->context : Py_None);
  Stack* old = m_currentStack;
  // Set before CheckProfile, which gets it as the next context.
  Py_XSETREF(m_current, next->top ? Py_NewRef(next->top->context) : nullptr);
  Account(old ? old->top : nullptr, startThread, old && old->top ? old->top->context : nullptr);
  m_currentStack = next;
  SetMemoryContext(next->top, next->top ? next->top->id : -1);
  // Has to see the slice that is ending, so it comes before the switch time and the checkpoint
  // move.
  if (timesliceWarning != 0) CheckProfile(now, old, m_current ? m_current : Py_None);
  m_lastSwitch = now;
  MoveCheckpoint(startThread);
  // Read before the erase below, which may destroy old.
  PyObject* left = Py_NewRef(old && old->top ? old->top->context : Py_None);
  // A stack with open contexts is kept for the tasklet's next turn. An empty one is made again
  // when its key comes back.
  if (old && (old->key == -1 || old->entryTimes.empty())) m_stacks.erase(old->key);
  AddOverhead(now, startThread);
  return left;
}

void TaskletTimer::CheckProfile(int64_t now, const Stack* stack, PyObject* next) {
  // The provisional stack and the key 0 are exempt from warnings, as is a tasklet with no open
  // context.
  if (!stack || !stack->top || stack->key == -1 || stack->key == 0) return;
  if (MillisecondsSince(m_checkpoint, now) < timesliceWarning) return;
  const VellPyErrorKeeper pending;
  const int32_t ms = MillisecondsSince(m_lastSwitch, now);
  if (ms > 0 && RecordWarning(stack->top->context, ms)) {
    m_checkpoint = now;
    // The time since the innermost context was entered, whereas ms counts from the last switch.
    const int32_t inframe =
        stack->entryTimes.empty() ? 0 : MillisecondsSince(stack->entryTimes.back(), now);
    std::string record = TimeAndOrder(ms) + ", \"inframe\": " + std::to_string(inframe);
    // A failing repr gives "unknown" and its error is cleared, so the record is still issued.
    auto repr = [](PyObject* object) {
      PyCpp::Ref text = PyCpp::Ref::Steal(PyObject_Repr(object));
      const char* utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
      if (!utf8) PyErr_Clear();
      return std::string(utf8 ? utf8 : "unknown");
    };
    if (next) record += ", \"next\": " + repr(next);
    std::vector<const Node*> chain;
    // Collected from the innermost outwards. For A holding B holding C the record reads stack_3 A,
    // stack_2 B, stack_1 C.
    for (const Node* node = stack->top; node; node = node->parent) chain.push_back(node);
    for (size_t i = chain.size(); i > 0; --i)  // outermost first, numbered down to 1
      record += ", \"stack_" + std::to_string(i) + "\": \"" + repr(chain[i - 1]->context) + "\"";
    IssueRecord(record);
  }
}

PyObject* TaskletTimer::NodeDictionary(const Node* node, PyObject* cache) {
  PyCpp::Ref key = PyCpp::Ref::Steal(PyLong_FromLongLong(node->id));
  if (!key) return nullptr;
  // Paths share their outer nodes, so a node is converted once per GetTasklets call and its
  // dictionary appears in several lists.
  if (PyObject* shared = PyDict_GetItemWithError(cache, key.get())) return Py_NewRef(shared);
  // hTime and rTime are counter ticks turned into seconds; the CPU times are in 100 ns units,
  // hence the factor 1e-7.
  const double secondsPerTick = m_msPerTick * 0.001;
  PyObject* entry = Py_BuildValue(
      "{s:d,s:d,s:d,s:d,s:i,s:i,s:L,s:O}", "hTime", node->times.ticks * secondsPerTick, "rTime",
      node->realTicks * secondsPerTick, "uTime", node->times.user * 1e-7, "kTime",
      node->times.kernel * 1e-7, "nCalls", node->nCalls, "nSwitches", node->nSwitches, "Id",
      static_cast<long long>(node->id), "Key", node->context);
  // The cache takes its own reference. If storing fails, the entry is released and the caller gets
  // null with the error.
  if (entry && PyDict_SetItem(cache, key.get(), entry) != 0) Py_CLEAR(entry);
  return entry;
}

// Returns one list per leaf of the tree, outermost node first: with B and C both under A the
// result is [[A, B], [A, C]]. Given a context, it returns only the paths on which some node's
// context equals it.
PyObject* TaskletTimer::GetTasklets(PyObject* context) {
  const int64_t now = Now();
  // Charges the open interval up to now, so that the totals are current. The checkpoint moves
  // along to keep the interval from being charged twice.
  if (m_currentStack && m_currentStack->top) {
    const Times at = ThreadNow(now);
    Account(m_currentStack->top, at, m_currentStack->top->context);
    MoveCheckpoint(at);
  }
  // Nodes with children are skipped below, since they already appear in the paths of their leaves.
  std::map<const Node*, bool> isParent;
  for (const auto& [key, node] : m_tree)
    if (node->parent) isParent[node->parent] = true;
  PyCpp::Ref result = PyCpp::Ref::Steal(PyList_New(0));
  PyCpp::Ref cache = PyCpp::Ref::Steal(PyDict_New());
  if (!result || !cache) return nullptr;
  for (const auto& [key, node] : m_tree) {
    if (isParent.count(node.get())) continue;
    std::vector<const Node*> path;
    bool selected = !context;
    for (const Node* n = node.get(); n; n = n->parent) {
      path.push_back(n);
      if (!selected) {
        const int same = PyObject_RichCompareBool(n->context, context, Py_EQ);
        if (same < 0) return nullptr;
        selected = same == 1;
      }
    }
    if (!selected) continue;
    PyCpp::Ref list = PyCpp::Ref::Steal(PyList_New(0));
    if (!list) return nullptr;
    for (size_t i = path.size(); i > 0; --i) {
      PyCpp::Ref entry = PyCpp::Ref::Steal(NodeDictionary(path[i - 1], cache.get()));
      if (!entry || PyList_Append(list.get(), entry.get()) != 0) return nullptr;
    }
    if (PyList_Append(result.get(), list.get()) != 0) return nullptr;
  }
  return result.release();
}

// The times since the reset values; the thread's record also carries the OS tick at start.
PyObject* TaskletTimer::TimesSinceReset(bool thread) {
  int64_t kernel = 0, user = 0;
  thread ? ZorGetThreadTimes(kernel, user) : ZorGetProcessTimes(kernel, user);
  // The readings are running totals, so the values taken by Reset are subtracted.
  kernel -= thread ? m_resetThreadKernel : m_resetProcessKernel;
  user -= thread ? m_resetThreadUser : m_resetProcessUser;
  // These are raw integers, unlike the seconds in NodeDictionary; timerFreq is the number of
  // counter ticks per second.
  PyCpp::Ref times = PyCpp::Ref::Steal(Py_BuildValue(
      "{s:L,s:L,s:L,s:L,s:L,s:L}", "reset", static_cast<long long>(m_resetWallTime), "wallclock",
      static_cast<long long>(VellClockSourcesInUse().systemTime() - m_resetWallTime), "kernel",
      static_cast<long long>(kernel), "user", static_cast<long long>(user), "cpu",
      static_cast<long long>(kernel + user), "timerFreq",
      static_cast<long long>(HiResTime().Frequency())));
  if (!times || !thread) return times.release();
  PyCpp::Ref tick = PyCpp::Ref::Steal(PyLong_FromLong(m_osTickAtStart));
  if (!tick || PyDict_SetItemString(times.get(), "VellOSTickCountAtStart", tick.get()) != 0)
    return nullptr;
  return times.release();
}

PyObject* TaskletTimer::GetThreadTimes() {
  return TimesSinceReset(true);
}

PyObject* TaskletTimer::GetProcessTimes() {
  return TimesSinceReset(false);
}

PyObject* TaskletTimer::GetOverhead() {
  // In seconds. Only the active mode's entries, returns and switches add to the overhead, and
  // Reset sets it back to 0.
  return Py_BuildValue("{s:d,s:d,s:d}", "hTime", m_overhead.ticks * m_msPerTick * 0.001, "uTime",
                       m_overhead.user * 1e-7, "kTime", m_overhead.kernel * 1e-7);
}
