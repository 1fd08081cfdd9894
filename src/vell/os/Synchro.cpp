// The Synchro type: sleepers in two heaps, the yielders channel, tickers and history.
#include "os/Synchro.h"

#include <algorithm>
#include <optional>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "IVellOS.h"
#include "IVellPyOS.h"
#include "ITaskletTimer.h"
#include "PyCpp.h"
#include "PyStacklessHost.h"
#include "ZorLog.h"
#include "ZorStatisticsEntry.h"
#include "diagnostics/TaskletZones.h"
#include "os/SynchroSleepers.h"
#include "os/VellClockArithmetic.h"
#include "os/VellOS.h"
#include "python/VellPyErrors.h"

namespace {

// Parks tasklets until a clock time or the next frame and resumes them. SleepUntil gives each
// sleeping call its own channel, records it in the heap of its clock and blocks on a receive;
// yielding tasklets block together on one shared channel. SynchroTick takes the due records out,
// sends on their channels, runs the tickers and then releases the yielders. A record only borrows
// the channel and tasklet held by the blocked call, so it must leave the heap before that call
// ends. Clock times count units of 100 ns, so 1 ms is 10'000.
ZorLogChannel_t s_synchroChannel("vell", "Synchro");

constexpr int64_t kWallLimitMs = 172'800'000;  // 48 hours
constexpr int64_t kSimLimitMs = 86'400'000;    // 24 hours
constexpr int64_t kLateAfter = 500'000'000;    // 50 s
// AddHistory drops whole chunks: at most 2 x 5000 records are kept.
constexpr size_t kHistoryChunk = 5000;
constexpr size_t kHistoryChunks = 2;

// The load at the start of one tick, taken before any sleeper is woken. The time is the OS
// object's actual time, not the wall clock value the sleepers are compared with.
struct HistoryRecord {
  int64_t time;
  int32_t runnable;
  int32_t yielders;
  int32_t sleepers;
};

struct SynchroStatistics {
  ZorStaticStatisticsEntry sleepers{"Vell/Synchro/sleepers", false, ZorStatisticsType_t::counterLow,
                                    "Number of tasklets sleeping"};
  ZorStaticStatisticsEntry yielders{"Vell/Synchro/yielders", false, ZorStatisticsType_t::counterLow,
                                    "Number of tasklets that yielded the frame"};
  ZorStaticStatisticsEntry runnable{"Vell/Synchro/runnable", false, ZorStatisticsType_t::counterLow,
                                    "Number of runnable tasklets"};
};

// Allocated once and never deleted, so the entries stay valid while other statics are destroyed.
SynchroStatistics& Statistics() {
  static SynchroStatistics* statistics = new SynchroStatistics;
  return *statistics;
}

enum class Clock { Wall, Sim };

// Python allocates this struct as raw zeroed memory and runs no C++ constructor, hence the heaps
// and the history are pointers made by SynchroNew and deleted by Dealloc. The tickers, timesyncs
// and yielders are owned references that SynchroShutdown turns to null, so their users test for
// null.
struct SynchroObject {
  PyObject_HEAD PyObject* tickers;
  PyObject* timesyncs;
  SynchroSleeperHeap* wall;
  SynchroSleeperHeap* sim;
  PyObject* yielders;
  bool shuttingDown;
  std::deque<std::vector<HistoryRecord>>* history;
};

SynchroObject* AsSynchro(PyObject* self) {
  return reinterpret_cast<SynchroObject*>(self);
}

SynchroSleeperHeap& HeapOf(SynchroObject* self, Clock clock) {
  return clock == Clock::Wall ? *self->wall : *self->sim;
}

VeInfo& ClockState() {
  return *VeOS->GetClockState();
}

int64_t NowOn(Clock clock) {
  return clock == Clock::Wall ? ClockState().wallclockTime : ClockState().simTime;
}

// Hands the pending Python error to the Python OS object, or to Python's unraisable hook when
// there is none, so that a loop can go on with its next sleeper or ticker.
void ReportError() {
  if (PyOS)
    PyOS->PyError(nullptr);
  else
    PyErr_WriteUnraisable(nullptr);
}

// For log lines: a missing tasklet gives "None", a failing str() gives "?" and its error is
// cleared.
std::string TaskletText(PyObject* tasklet) {
  if (!tasklet) return "None";
  PyCpp::Ref text = PyCpp::Ref::Steal(PyObject_Str(tasklet));
  const char* utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
  if (!utf8) {
    PyErr_Clear();
    return "?";
  }
  return utf8;
}

// The tasklet first in the channel's waiting queue (new reference), or null.
PyObject* WaitingTasklet(PyObject* channel) {
  PyObject* queue = PyChannel_GetQueue(channel);
  if (queue == Py_None) {
    Py_DECREF(queue);
    return nullptr;
  }
  return queue;
}

bool RaiseMainTaskletError() {
  PyErr_SetString(PyExc_RuntimeError, "Main tasklet cannot block in Synchro");
  return false;
}

// Sends value to the sleeper's receiver when one waits; a failed send is reported.
void WakeSleeper(const SynchroSleeper& sleeper, PyObject* value) {
  // A negative balance counts blocked receivers. Without one the send itself would block the
  // caller, so it is skipped.
  if (PyChannel_GetBalance(sleeper.channel) < 0 && PyChannel_Send(sleeper.channel, value) != 0)
    ReportError();
}

// The delay to the earliest sleeper, as a wake-up request to the OS object.
void ScheduleNextWake(SynchroObject* self) {
  if (self->wall->empty() && self->sim->empty()) return;
  // Both delays are in 100 ns units and capped at 2147483647, about 214 s. A sleeper further off
  // gets a request for an earlier tick, and that tick asks again.
  constexpr double kNever = 2147483647.0;
  const double wall =
      self->wall->empty()
          ? kNever
          : static_cast<double>(VellSaturatingSub(self->wall->Top().wakeTime, NowOn(Clock::Wall)));
  double sim = kNever;
  if (!self->sim->empty()) {
    const double rate = ClockState().simDilation;
    // Simulation time runs at simDilation times the wall rate, so the wait is divided by it:
    // 250'000 units at a rate of 0.5 are 500'000 units of wall time. A rate of 0 gives infinity or
    // NaN, which the next check turns into kNever.
    sim = std::trunc(
        static_cast<double>(VellSaturatingSub(self->sim->Top().wakeTime, NowOn(Clock::Sim))) /
        rate);
    if (!std::isfinite(sim)) sim = kNever;
  }
  const double delay = std::min(std::min(wall, sim), kNever);
  // From 100 ns units to whole milliseconds: 255'000 becomes 25.
  VeOS->ScheduleWakeup(static_cast<int32_t>(static_cast<int64_t>(delay) / 10'000));
}

// Blocks the calling tasklet until woken at wakeTime (or by a wake-up call).
PyObject* SleepUntil(SynchroObject* self, Clock clock, int64_t wakeTime, int64_t delayMs) {
  const int64_t limit = clock == Clock::Wall ? kWallLimitMs : kSimLimitMs;
  // Checked before anything is pushed, so a refused sleep leaves no record. The delay is clamped
  // for the message because %d takes an int.
  if (delayMs > limit) {
    PyErr_Format(PyExc_RuntimeError,
                 clock == Clock::Wall ? "Cannot sleep for more than 48 hours, 'delta' is %d ms"
                                      : "Cannot sleep for more than 24 hours, 'delta' is %d ms",
                 static_cast<int32_t>(std::min<int64_t>(delayMs, INT32_MAX)));
    return nullptr;
  }
  // The heap record borrows both pointers, so these references have to live until the record is
  // gone.
  PyCpp::Ref tasklet = PyCpp::Ref::Steal(PyStackless_GetCurrent());
  PyCpp::Ref channel = PyCpp::Ref::Steal(PyChannel_New(nullptr));
  // Preference 0 favours neither side: a send makes the sleeper runnable and the sender carries
  // on, so a tick can wake all due sleepers before one of them runs.
  if (!tasklet || !channel || PyChannel_SetPreference(channel.get(), 0) != 0) return nullptr;
  HeapOf(self, clock).Push({wakeTime, channel.get(), tasklet.get()});
  const double rate = ClockState().simDilation;
  // Requested here as well as in ScheduleNextWake, which runs once per tick and cannot know a
  // sleeper added after it. For the simulation clock, 1000 ms at a dilation of 0.5 ask for 2000
  // ms.
  const int64_t wakeAfter =
      clock == Clock::Wall ? delayMs : static_cast<int64_t>(static_cast<double>(delayMs) / rate);
  VeOS->ScheduleWakeup(static_cast<int32_t>(std::clamp<int64_t>(wakeAfter, 0, INT32_MAX)));

  // The value sent by the waker becomes the result of the script's sleep call.
  PyObject* received = PyChannel_Receive(channel.get());
  if (!received) {
    // Killed or sent an exception: the record may still be in a heap.
    SynchroSleeperHeap& heap = HeapOf(self, clock);
    // After SynchroShutdown the record is already gone, as TakeAll emptied the heap. A tasklet
    // killed from elsewhere still has one, and it would be left pointing at a channel that is
    // about to be released.
    const size_t at = heap.FindChannel(channel.get());
    if (at < heap.size()) {
      if (heap[at].tasklet != tasklet.get()) {
        ZOR::LogFuncChannel(VellMainChannel(), ZOR::LOGTYPE_WARN, 0,
                            "Sleeper found based on channel but tasklet doesn't match");
        // Reading the queue and making the texts can run Python code; the keeper preserves the
        // exception that ended the receive.
        const VellPyErrorKeeper pending;
        PyCpp::Ref waiting = PyCpp::Ref::Steal(WaitingTasklet(channel.get()));
        if (waiting)
          ZOR::LogFuncChannel(s_synchroChannel, ZOR::LOGTYPE_WARN, 0, "On channel queue: %s",
                              TaskletText(waiting.get()).c_str());
        ZOR::LogFuncChannel(s_synchroChannel, ZOR::LOGTYPE_WARN, 0, "Tasklet: %s",
                            TaskletText(heap[at].tasklet).c_str());
      }
      heap.RemoveAt(at);
    }
  }
  return received;
}

// The checks every sleep makes first: null result means "return this at once".
bool MaySleep(SynchroObject* self, PyObject** immediate) {
  *immediate = nullptr;
  // The main tasklet (id 0) is refused with null in *immediate and the error set; after shutdown
  // *immediate is None and no error is set. Both cases return false, and the caller hands
  // *immediate straight back without looking at its argument.
  if (PyStackless_GetCurrentId() == 0) return RaiseMainTaskletError();
  if (self->shuttingDown) {
    *immediate = Py_NewRef(Py_None);
    return false;
  }
  return true;
}

// Turns a delay in milliseconds into a wake time on the given clock. The fraction counts: 1.5 ms
// is 15'000 units, while the limit check sees 1 ms. A negative delay becomes 0, which is due at
// the next tick.
PyObject* SleepFor(PyObject* self, PyObject* arg, Clock clock) {
  PyObject* immediate;
  if (!MaySleep(AsSynchro(self), &immediate)) return immediate;
  VellTimerContext timed("Tick::Sleep");
  double ms = PyFloat_AsDouble(arg);
  // -1.0 is also a valid argument, so only a pending error makes it a failure.
  if (ms == -1.0 && PyErr_Occurred()) return nullptr;
  if (ms < 0.0) ms = 0.0;
  // Not a number and infinity are over every limit; the checks run on whole milliseconds.
  const int64_t delayMs = std::isfinite(ms) && ms < 9.2e14 ? static_cast<int64_t>(ms) : INT64_MAX;
  // SleepUntil rejects this delay before it uses the wake time, so the 0 is never pushed.
  // Returning here also keeps values that are not finite out of the multiplication below.
  if (delayMs == INT64_MAX) return SleepUntil(AsSynchro(self), clock, 0, delayMs);
  // Below 9.2e14 ms the product stays under the int64 maximum of about 9.22e18.
  const int64_t wakeTime = NowOn(clock) + static_cast<int64_t>(ms * 10'000.0);
  return SleepUntil(AsSynchro(self), clock, wakeTime, delayMs);
}

PyObject* SleepUntilTime(PyObject* self, PyObject* arg, Clock clock) {
  PyObject* immediate;
  if (!MaySleep(AsSynchro(self), &immediate)) return immediate;
  VellTimerContext timed("Tick::Sleep");
  const long long when = PyLong_AsLongLong(arg);
  if (when == -1 && PyErr_Occurred()) return nullptr;
  const int64_t now = NowOn(clock);
  // A time already past is moved up to now, which gives a delay of 0 and a wake-up at the next
  // tick instead of an error.
  const int64_t wakeTime = std::max<int64_t>(when, now);
  // The division drops what is below 1 ms for the limit check and the wake-up request; the record
  // keeps the exact time.
  return SleepUntil(AsSynchro(self), clock, wakeTime, (wakeTime - now) / 10'000);
}

PyObject* PySleepWallclock(PyObject* self, PyObject* arg) {
  tmTaskletZone zone(2, "Synchro::SleepWallclock");
  return SleepFor(self, arg, Clock::Wall);
}
PyObject* PySleepSim(PyObject* self, PyObject* arg) {
  tmTaskletZone zone(2, "Synchro::SleepSim");
  return SleepFor(self, arg, Clock::Sim);
}
PyObject* PySleepUntilWallclock(PyObject* self, PyObject* arg) {
  tmTaskletZone zone(2, "Synchro::SleepUntilWallclock");
  return SleepUntilTime(self, arg, Clock::Wall);
}
PyObject* PySleepUntilSim(PyObject* self, PyObject* arg) {
  tmTaskletZone zone(2, "Synchro::SleepUntilSim");
  return SleepUntilTime(self, arg, Clock::Sim);
}

PyObject* PyYield(PyObject* self, PyObject*) {
  tmTaskletZone zone(2, "Synchro::Yield");
  return SynchroYield(self);
}

// The record whose channel has the tasklet first in its queue, or heap.size().
size_t FindTasklet(const SynchroSleeperHeap& heap, PyObject* tasklet) {
  // Each sleep has a channel of its own, so looking at the first waiter is enough. An empty queue
  // gives null, which matches no tasklet. The search is linear in the number of sleepers.
  for (size_t i = 0; i < heap.size(); ++i) {
    PyCpp::Ref waiting = PyCpp::Ref::Steal(WaitingTasklet(heap[i].channel));
    if (waiting.get() == tasklet) return i;
  }
  return heap.size();
}

// Takes the record out and wakes it with value.
void WakeNow(SynchroSleeperHeap& heap, size_t at, PyObject* value) {
  // A copy, because RemoveAt overwrites the slot. The record leaves the heap before the send, so
  // no tick can find a sleeper that was already woken.
  const SynchroSleeper sleeper = heap[at];
  heap.RemoveAt(at);
  WakeSleeper(sleeper, value);
}

// Searches the wall heap, then the simulation heap; a blocked tasklet waits on one channel, so the
// first hit settles it. The optional value becomes the result of the tasklet's sleep call.
PyObject* PyWakeup(PyObject* self, PyObject* args) {
  tmTaskletZone zone(2, "Synchro::Wakeup");
  PyObject* tasklet;
  PyObject* value = Py_None;
  if (!PyArg_ParseTuple(args, "O!|O", PyTasklet_TypePtr, &tasklet, &value)) return nullptr;
  for (Clock clock : {Clock::Wall, Clock::Sim}) {
    SynchroSleeperHeap& heap = HeapOf(AsSynchro(self), clock);
    const size_t at = FindTasklet(heap, tasklet);
    if (at < heap.size()) {
      WakeNow(heap, at, value);
      Py_RETURN_NONE;
    }
  }
  PyErr_SetString(PyExc_ValueError, "tasklet not found in sleepers");
  return nullptr;
}

// A time still ahead only moves the record, and value is not kept: the tick later sends None. A
// time at or before now wakes the sleeper at once with value; that is what leaving out the wall
// time does, since it then counts as 0.
PyObject* WakeupAt(SynchroObject* self, Clock clock, PyObject* tasklet, int64_t when,
                   PyObject* value) {
  SynchroSleeperHeap& heap = HeapOf(self, clock);
  const size_t at = FindTasklet(heap, tasklet);
  if (at == heap.size()) {
    PyErr_SetString(PyExc_ValueError, clock == Clock::Wall
                                          ? "tasklet not found in wallclock sleepers"
                                          : "tasklet not found in sim sleepers");
    return nullptr;
  }
  if (when > NowOn(clock))
    heap.SetWakeTimeAt(at, when);
  else
    WakeNow(heap, at, value);
  Py_RETURN_NONE;
}

// The two differ in their argument formats only: the simulation clock needs a time.
PyObject* WakeupAtFromArgs(PyObject* self, PyObject* args, Clock clock) {
  PyObject* tasklet;
  long long when = 0;
  PyObject* value = Py_None;
  const char* format = clock == Clock::Wall ? "O!|LO:Reschedule" : "O!L|O:Reschedule";
  if (!PyArg_ParseTuple(args, format, PyTasklet_TypePtr, &tasklet, &when, &value)) return nullptr;
  return WakeupAt(AsSynchro(self), clock, tasklet, when, value);
}

PyObject* PyWakeupAtWallclock(PyObject* self, PyObject* args) {
  tmTaskletZone zone(2, "Synchro::WakeupAtWallclock");
  return WakeupAtFromArgs(self, args, Clock::Wall);
}

PyObject* PyWakeupAtSim(PyObject* self, PyObject* args) {
  tmTaskletZone zone(2, "Synchro::WakeupAtSim");
  return WakeupAtFromArgs(self, args, Clock::Sim);
}

PyObject* PyResetClock(PyObject* self, PyObject* arg) {
  if (!PyLong_Check(arg)) {
    PyErr_SetString(PyExc_TypeError, "'newTime' must be a long value.");
    return nullptr;
  }
  const long long newTime = PyLong_AsLongLong(arg);
  if (newTime == -1 && PyErr_Occurred()) return nullptr;
  SynchroObject* synchro = AsSynchro(self);
  // The old time is read and the heap rebased before SetTime moves the clock, since each sleeper
  // keeps its distance to the old time: with old 1'000'000 and newTime 5'000'000, a wake time of
  // 1'250'000 becomes 5'250'000.
  const int64_t old = ClockState().wallclockTime;
  synchro->wall->Rebase(old, newTime);
  VellOSInstance().SetTime(newTime);
  if (!synchro->timesyncs) Py_RETURN_NONE;
  // The extra reference keeps the list alive if a callback shuts Synchro down, which clears the
  // field. The length is read on each pass because a callback may change the list.
  PyCpp::Ref callables = PyCpp::Ref::Borrow(synchro->timesyncs);
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(callables.get()); ++i) {
    PyCpp::Ref callable = PyCpp::Ref::Borrow(PyList_GET_ITEM(callables.get(), i));
    // The callable gets the old and the new time as two arguments. A failure is reported and the
    // next callable still runs.
    PyCpp::Ref result =
        PyCpp::Ref::Steal(PyObject_CallFunction(callable.get(), "(LL)", old, newTime));
    if (!result) ReportError();
  }
  Py_RETURN_NONE;
}

// Starts a new chunk when the newest is full. A third chunk pushes out the oldest as a whole, so
// no records have to be moved: a history of 10'000 falls to 5001 with the next record.
void AddHistory(SynchroObject* self, const HistoryRecord& record) {
  auto& history = *self->history;
  if (history.empty() || history.back().size() >= kHistoryChunk) {
    history.emplace_back();
    history.back().reserve(kHistoryChunk);
    if (history.size() > kHistoryChunks) history.pop_front();
  }
  history.back().push_back(record);
}

// One entry of `tickers`: (callable, context name). A malformed entry is reported and skipped.
void RunTicker(PyObject* entry) {
  // Other sequences, a string for instance, would pass PySequence_GetItem, so the type is checked
  // first.
  if (!PyTuple_Check(entry) && !PyList_Check(entry)) {
    PyErr_Format(PyExc_TypeError, "Synchro ticker must be a (callable, name) pair, not %s",
                 Py_TYPE(entry)->tp_name);
    ReportError();
    return;
  }
  PyCpp::Ref callable = PyCpp::Ref::Steal(PySequence_GetItem(entry, 0));
  if (!callable) {
    ReportError();
    return;
  }
  PyCpp::Ref context = PyCpp::Ref::Steal(PySequence_GetItem(entry, 1));
  if (!context) {
    ReportError();
    return;
  }
  // Open until the end of the function, so the callable runs inside the entry's context; context
  // is declared earlier and therefore outlives it.
  VellTimerContext timed(context.get());
  PyCpp::Ref result = PyCpp::Ref::Steal(PyObject_CallNoArgs(callable.get()));
  if (!result) ReportError();
}

void RunTickers(SynchroObject* self) {
  if (!self->tickers) return;
  // Holds the list through the loop: a ticker may cause SynchroShutdown, which clears the field.
  PyCpp::Ref tickers = PyCpp::Ref::Borrow(self->tickers);
  // The length is read again after each call: entries appended meanwhile run too.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(tickers.get()); ++i)
    RunTicker(PyCpp::Ref::Borrow(PyList_GET_ITEM(tickers.get(), i)).get());
}

void ReleaseYielders(SynchroObject* self) {
  if (!self->yielders) return;
  // The count is fixed before the first send, so a tasklet that yields again while others are
  // being released waits for the next frame.
  const int32_t waiting = -PyChannel_GetBalance(self->yielders);
  if (waiting <= 0) return;
  VellTimerContext timed("Tick::Resume yielders");
  for (int32_t i = 0; i < waiting; ++i)
    if (PyChannel_Send(self->yielders, Py_None) != 0) ReportError();
}

PyObject* Repr(PyObject* self) {
  SynchroObject* synchro = AsSynchro(self);
  // After shutdown the ticker list is null and counts as 0.
  return PyUnicode_FromFormat(
      "Synchro with %zu wallclock-sleepers, %zu sim-sleepers and %zu tickers",
      synchro->wall->size(), synchro->sim->size(),
      synchro->tickers ? static_cast<size_t>(PyList_GET_SIZE(synchro->tickers)) : size_t{0});
}

// Gives scripts the object itself, not a copy: appending to the returned list registers a ticker.
// After shutdown the answer is None.
PyObject* GetMemberObject(PyObject* object) {
  return Py_NewRef(object ? object : Py_None);
}

PyObject* GetTickers(PyObject* self, void*) {
  return GetMemberObject(AsSynchro(self)->tickers);
}
PyObject* GetTimesyncs(PyObject* self, void*) {
  return GetMemberObject(AsSynchro(self)->timesyncs);
}
PyObject* GetYielders(PyObject* self, void*) {
  return GetMemberObject(AsSynchro(self)->yielders);
}

// Lists the wall clock's sleepers only, as (channel, wake time) pairs in heap order: the first is
// the earliest, the rest are not sorted.
PyObject* GetSleepers(PyObject* self, void*) {
  const SynchroSleeperHeap& heap = *AsSynchro(self)->wall;
  PyCpp::Ref list = PyCpp::Ref::Steal(PyList_New(static_cast<Py_ssize_t>(heap.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < heap.size(); ++i) {
    PyObject* pair = Py_BuildValue("(OL)", heap[i].channel, heap[i].wakeTime);
    if (!pair) return nullptr;
    // PyList_SET_ITEM takes over the reference to pair, so it is not released here.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), pair);
  }
  return list.release();
}

// One (time, runnable, yielders, sleepers) tuple per record, oldest first.
PyObject* GetStats(PyObject* self, void*) {
  PyCpp::Ref list = PyCpp::Ref::Steal(PyList_New(0));
  if (!list) return nullptr;
  for (const auto& chunk : *AsSynchro(self)->history) {
    for (const HistoryRecord& r : chunk) {
      PyCpp::Ref item =
          PyCpp::Ref::Steal(Py_BuildValue("(Liii)", r.time, r.runnable, r.yielders, r.sleepers));
      if (!item || PyList_Append(list.get(), item.get()) != 0) return nullptr;
    }
  }
  return list.release();
}

// SynchroShutdown still works on the heaps, so it has to come before the deletes. If it ran
// earlier it returns at once.
void Dealloc(PyObject* self) {
  SynchroShutdown(self);
  SynchroObject* synchro = AsSynchro(self);
  delete synchro->wall;
  delete synchro->sim;
  delete synchro->history;
  Py_TYPE(self)->tp_free(self);
}

// Sleep, SleepUntil and WakeupAt are the wall clock functions under a second name. METH_O hands
// over the single argument directly, so those functions parse no tuple.
PyMethodDef s_methods[] = {
    {"ResetClock", PyResetClock, METH_O,
     "ResetClock(newTime) -> None\n\nUpdates vell's clock to 'newTime' and resynchronized all "
     "sleepers accordingly."},
    {"SleepWallclock", PySleepWallclock, METH_O,
     "SleepWallclock(ms) -> None or argument to WakeupAt\n\nSuspends the calling tasklet for "
     "'ms' milliseconds."},
    {"Sleep", PySleepWallclock, METH_O,
     "Sleep(ms) -> None or argument to WakeupAt\n\nSuspends the calling tasklet for 'ms' "
     "milliseconds wallclock time."},
    {"SleepSim", PySleepSim, METH_O,
     "SleepSim(ms) -> None or argument to WakeupAt\n\nSuspends the calling tasklet for 'ms' "
     "milliseconds simulation time."},
    {"SleepUntilWallclock", PySleepUntilWallclock, METH_O,
     "SleepUntilWallclock(time) -> None or argument to WakeupAt\n\nSuspends the calling tasklet "
     "until the time specified (might be later)."},
    {"SleepUntil", PySleepUntilWallclock, METH_O,
     "SleepUntil(time) -> None or argument to WakeupAt\n\nSuspends the calling tasklet until the "
     "wallclock time specified (might be later)."},
    {"SleepUntilSim", PySleepUntilSim, METH_O,
     "SleepUntilSim(time) -> None or argument to WakeupAt\n\nSuspends the calling tasklet until "
     "the simulation time specified (might be later)."},
    {"Yield", PyYield, METH_NOARGS,
     "Yield() -> None\n\nReschedules the calling tasklet to be run on the next frame (or "
     "application cycle)."},
    {"Wakeup", PyWakeup, METH_VARARGS,
     "Wakeup(tasklet,arg=None) -> None\n\nWakes up the given sleeping tasklet."},
    {"WakeupAtWallclock", PyWakeupAtWallclock, METH_VARARGS,
     "WakeupAtWallclock(tasklet,when=0,arg=None)\nwakes up the sleeping tasklet at \"when\""},
    {"WakeupAt", PyWakeupAtWallclock, METH_VARARGS,
     "Wakeup(tasklet,when=0,arg=None)\nwakes up the sleeping tasklet at \"when\" or immediately "
     "with the optional arg"},
    {"WakeupAtSim", PyWakeupAtSim, METH_VARARGS,
     "WakeupAtSim(tasklet,when,arg=None)\nwakes up the sleeping tasklet at \"when\""},
    {nullptr, nullptr, 0, nullptr},
};

// There are no setters: scripts can change the contents of the lists but not replace them.
PyGetSetDef s_getset[] = {
    {"tickers", GetTickers, nullptr, nullptr, nullptr},
    {"timesyncs", GetTimesyncs, nullptr, nullptr, nullptr},
    {"yielders", GetYielders, nullptr, nullptr, nullptr},
    {"sleepers", GetSleepers, nullptr, nullptr, nullptr},
    {"stats", GetStats, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Built on first use and kept; if PyType_Ready fails, the result stays null and SynchroNew fails
// each time. Without Py_TPFLAGS_BASETYPE a script cannot subclass it, so SynchroCheck can compare
// the exact type.
PyTypeObject* SynchroType() {
  static PyTypeObject* s_type = [] {
    static PyTypeObject type = PyCpp::StaticType();
    type.tp_name = "Synchro";
    type.tp_doc = "Synchro - synchronizing stuff since 2003";
    type.tp_basicsize = sizeof(SynchroObject);
    type.tp_flags = Py_TPFLAGS_DEFAULT;
    type.tp_dealloc = Dealloc;
    type.tp_repr = Repr;
    type.tp_methods = s_methods;
    type.tp_getset = s_getset;
    return PyType_Ready(&type) == 0 ? &type : nullptr;
  }();
  return s_type;
}

}  // namespace

// A failure halfway drops the reference and leaves the cleanup to Dealloc, which works because
// members not yet made are null in the zeroed memory. Stackless is initialised first, as the
// yielders channel needs it.
PyObject* SynchroNew() {
  PyTypeObject* type = SynchroType();
  if (!type || PyStackless_Initialize() != 0) return nullptr;
  PyCpp::Ref object = PyCpp::Ref::Steal(PyType_GenericAlloc(type, 0));
  if (!object) return nullptr;
  SynchroObject* self = AsSynchro(object.get());
  self->wall = new SynchroSleeperHeap;
  self->sim = new SynchroSleeperHeap;
  self->history = new std::deque<std::vector<HistoryRecord>>;
  self->tickers = PyList_New(0);
  self->timesyncs = PyList_New(0);
  self->yielders = PyChannel_New(nullptr);
  if (!self->tickers || !self->timesyncs || !self->yielders ||
      PyChannel_SetPreference(self->yielders, 0) != 0)
    return nullptr;
  return object.release();
}

bool SynchroCheck(PyObject* object) {
  return object && Py_TYPE(object) == SynchroType();
}

// The order of the steps matters: the counts are taken before anyone wakes, wall sleepers go
// before simulation sleepers, the next wake-up is worked out from what is left in the heaps, then
// the tickers run, and the yielders come last.
bool SynchroTick(PyObject* object) {
  SynchroObject* self = AsSynchro(object);
  if (self->shuttingDown) return true;
  VellTimerContext timed("Tick::Tick");
  const int64_t now = NowOn(Clock::Wall);

  const int32_t sleepers = static_cast<int32_t>(self->wall->size() + self->sim->size());
  // Blocked receivers make the balance negative, so its negation is the number of yielders.
  const int32_t yielders = self->yielders ? -PyChannel_GetBalance(self->yielders) : 0;
  // The run count includes the tasklet that runs the tick.
  const int32_t runnable = PyStackless_GetRunCount() - 1;
  SynchroStatistics& statistics = Statistics();
  statistics.sleepers.Set(static_cast<uint32_t>(sleepers));
  statistics.yielders.Set(static_cast<uint32_t>(yielders));
  statistics.runnable.Set(static_cast<uint32_t>(runnable));
  AddHistory(self, {VeOS->GetActualTime(), runnable, yielders, sleepers});

  // An optional, so that this context can be closed before the tickers run and not only at the end
  // of the function.
  std::optional<VellTimerContext> resuming(std::in_place, "Tick::Resume sleepers");
  std::vector<SynchroSleeper> due;
  // All due records are popped before the first send, so a sleeper that pushes a new record
  // meanwhile is not woken twice in one tick. The slack of one unit makes a wake time of 1001 due
  // at 1000, but not 1002.
  while (!self->wall->empty() && self->wall->Top().wakeTime <= VellSaturatingAdd(now, 1))
    due.push_back(self->wall->Pop());
  // Read only for due sleepers: a frame without any reads no clock here.
  const int64_t actual = due.empty() ? 0 : VeOS->GetActualTime();
  for (const SynchroSleeper& sleeper : due) {
    const int32_t balance = PyChannel_GetBalance(sleeper.channel);
    // Nobody is receiving, so a send would block the tick; the record is dropped.
    if (balance >= 0) {
      ZOR::LogFuncChannel(VellMainChannel(), ZOR::LOGTYPE_WARN, 0, "Sleeper balance is %d",
                          balance);
      continue;
    }
    // Lateness is judged by the actual time, while the seconds in the text come from the frame's
    // time: 600'000'000 units past the wake time read as 60.
    if (actual - sleeper.wakeTime > kLateAfter) {
      PyCpp::Ref waiting = PyCpp::Ref::Steal(WaitingTasklet(sleeper.channel));
      ZOR::LogFuncChannel(s_synchroChannel, ZOR::LOGTYPE_WARN, 0,
                          "tasklet %s woken up %ds late (%" PRId64 " %" PRId64 ")",
                          TaskletText(waiting.get()).c_str(),
                          static_cast<int32_t>((now + 1 - sleeper.wakeTime) / 10'000'000), actual,
                          now);
    }
    if (PyChannel_Send(sleeper.channel, Py_None) != 0) {
      ZOR::LogFuncChannel(VellMainChannel(), ZOR::LOGTYPE_WARN, 0, "Send failed");
      ReportError();
    }
  }

  const int64_t simNow = NowOn(Clock::Sim);
  // The simulation sleepers are also popped first and then woken, earliest first, but without the
  // lateness log.
  due.clear();
  while (!self->sim->empty() && self->sim->Top().wakeTime <= VellSaturatingAdd(simNow, 1))
    due.push_back(self->sim->Pop());
  for (const SynchroSleeper& sleeper : due)
    if (PyChannel_GetBalance(sleeper.channel) != 0 && PyChannel_Send(sleeper.channel, Py_None) != 0)
      ReportError();
  resuming.reset();

  ScheduleNextWake(self);
  RunTickers(self);
  ReleaseYielders(self);
  return true;
}

PyObject* SynchroYield(PyObject* object) {
  SynchroObject* self = AsSynchro(object);
  if (PyStackless_GetCurrentId() == 0) {
    RaiseMainTaskletError();
    return nullptr;
  }
  if (self->shuttingDown || !self->yielders) Py_RETURN_NONE;
  // The call's own reference keeps the channel alive while the tasklet is blocked, as
  // SynchroShutdown drops the object's reference.
  PyCpp::Ref channel = PyCpp::Ref::Borrow(self->yielders);
  // ReleaseYielders sends None; the TaskletExit of SynchroShutdown comes back as null.
  return PyChannel_Receive(channel.get());
}

// Keeps each simulation sleeper's remaining time across a jump of the clock: at 100 with a wake
// time of 150, a jump to 400 gives 450. It does not set the clock and, unlike ResetClock, calls no
// timesyncs.
void SynchroShiftSimSleepers(PyObject* object, int64_t oldSimTime, int64_t newSimTime) {
  // The new time may come from a peer: the logged shift saturates rather than overflowing.
  ZOR::LogFuncChannel(s_synchroChannel, ZOR::LOGTYPE_INFO, 0, "Shifting sim sleepers by %" PRId64,
                      VellSaturatingSub(newSimTime, oldSimTime));
  AsSynchro(object)->sim->Rebase(oldSimTime, newSimTime);
}

void SynchroShutdown(PyObject* object) {
  SynchroObject* self = AsSynchro(object);
  if (self->shuttingDown) return;
  // Set before any tasklet is ended: one that catches the exception and sleeps or yields again
  // gets None at once and adds no record.
  self->shuttingDown = true;
  Py_CLEAR(self->tickers);
  Py_CLEAR(self->timesyncs);
  // The channel and the records are taken out of the object first, so the sends below work on
  // local copies.
  PyObject* yielders = self->yielders;
  self->yielders = nullptr;
  std::vector<SynchroSleeper> sleepers = self->wall->TakeAll();
  for (const SynchroSleeper& sleeper : self->sim->TakeAll()) sleepers.push_back(sleeper);

  // Dealloc can bring us here with an exception pending, which the calls below would otherwise
  // disturb.
  const VellPyErrorKeeper pending;
  PyCpp::Ref reason = PyCpp::Ref::Steal(PyUnicode_FromString("Synchro is shutting down"));
  if (yielders) {
    const int32_t waiting = -PyChannel_GetBalance(yielders);
    for (int32_t i = 0; i < waiting; ++i)
      if (PyChannel_SendException(yielders, PyExc_TaskletExit, reason.get()) != 0) ReportError();
    Py_DECREF(yielders);
  }
  // A balance of 0 means that nobody receives, and a send would block.
  for (const SynchroSleeper& sleeper : sleepers)
    if (PyChannel_GetBalance(sleeper.channel) != 0 &&
        PyChannel_SendException(sleeper.channel, PyExc_TaskletExit, reason.get()) != 0)
      ReportError();
}

// Reads the counts stored at the last tick, not the current state. A null or foreign object gives
// false and leaves both outputs untouched.
bool SynchroLatestRecord(PyObject* synchro, int32_t& yielders, int32_t& sleepers) {
  const auto* history = synchro && SynchroCheck(synchro) ? AsSynchro(synchro)->history : nullptr;
  if (!history || history->empty() || history->back().empty()) return false;
  yielders = history->back().back().yielders;
  sleepers = history->back().back().sleepers;
  return true;
}
