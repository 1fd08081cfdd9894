// The run queue, switching and the bounded run.
//
// Direct switching. A logical switch (schedule, a channel hand-over, a block, a tasklet's end)
// is prepared by the tasklet that gives up control: it queues itself where it waits (the run
// queue, a channel, nowhere when it ends), takes the next tasklet from the head of the FIFO run
// queue, tells the schedule callback (previous, next), makes the next one current and switches
// to its greenlet: one greenlet switch per logical switch. The code that lands after a switch
// finds the queues and `current` already settled.
//
// The main tasklet runs on the thread's main greenlet, and every tasklet greenlet's parent is
// that greenlet, so an ending run always has somewhere to return to. The main tasklet is
// entered only when it is due: picked from the run queue, its run() over (nothing runnable or
// the budget spent), or out of turn for an escaped exception, an exception raised into it, or
// a deadlock while it waits on a channel.
//
// A tasklet's first run is started from the main greenlet: a greenlet starts on the stack,
// and with the recursion depth, of the one that starts it, so tasklets started by one another
// would nest without bound. A switch to a tasklet that has not started yet therefore goes to
// the main greenlet, which finds another tasklet current and passes control on to it (two
// greenlet switches, for a tasklet's first run only).
//
// A tasklet ends by returning from its greenlet's run, after it has prepared the switch: it
// re-points its own greenlet's parent at the next tasklet's greenlet, so greenlet's switch at
// the end lands there directly. When the next one has not started yet, or greenlet refuses,
// the run returns to the main greenlet, which passes control on. The ended greenlet is kept in
// `endedGreenlet` until the next landing drops it; its parent link points at a live tasklet's
// greenlet, whose own parent is the main greenlet: no cycle, and nothing outlives its tasklet
// for longer than one switch.
//
// The callback runs while the switch is prepared, with `inScheduler` set: a switch asked for
// from it (or from a finaliser run then) is refused, so the queues never change under it.
#include "Scheduler.h"
#include "StackTop.h"

#include <pythread.h>

#include "Greenlet.h"
#include "PyStacklessHost.h"

namespace stackless {

Scheduler g_scheduler;

void TaskletQueue::PushBack(TaskletObject* tasklet) {
  Py_INCREF(tasklet);
  tasklet->queue = this;
  tasklet->queueNext = nullptr;
  tasklet->queuePrev = tail;
  if (tail != nullptr) {
    tail->queueNext = tasklet;
  } else {
    head = tasklet;
  }
  tail = tasklet;
  ++count;
}

void TaskletQueue::PushFront(TaskletObject* tasklet) {
  Py_INCREF(tasklet);
  tasklet->queue = this;
  tasklet->queuePrev = nullptr;
  tasklet->queueNext = head;
  if (head != nullptr) {
    head->queuePrev = tasklet;
  } else {
    tail = tasklet;
  }
  head = tasklet;
  ++count;
}

void TaskletQueue::Unlink(TaskletObject* tasklet) {
  if (tasklet->queuePrev != nullptr) {
    tasklet->queuePrev->queueNext = tasklet->queueNext;
  } else {
    head = tasklet->queueNext;
  }
  if (tasklet->queueNext != nullptr) {
    tasklet->queueNext->queuePrev = tasklet->queuePrev;
  } else {
    tail = tasklet->queuePrev;
  }
  tasklet->queuePrev = nullptr;
  tasklet->queueNext = nullptr;
  tasklet->queue = nullptr;
  --count;
}

TaskletObject* TaskletQueue::PopFront() {
  TaskletObject* tasklet = head;
  if (tasklet != nullptr) {
    Unlink(tasklet);
  }
  return tasklet;
}

void UnlinkTasklet(TaskletObject* tasklet) {
  TaskletQueue* queue = tasklet->queue;
  if (queue == nullptr) {
    return;
  }
  if (ChannelObject* channel = tasklet->blockedOn) {
    // Every waiter of a channel goes the same direction, which the balance's sign tells.
    channel->balance += channel->balance > 0 ? -1 : 1;
    tasklet->blockedOn = nullptr;
  }
  queue->Unlink(tasklet);
  Py_DECREF(tasklet);
}

namespace {

void StoreEscaped() {
  Scheduler& s = g_scheduler;
  if (s.escapedType != nullptr) {
    // The main tasklet takes one escaped exception at a time and is next to run once one is
    // stored, so a second one can only come from a finaliser.
    PyErr_WriteUnraisable(nullptr);
    return;
  }
  PyErr_Fetch(&s.escapedType, &s.escapedValue, &s.escapedTraceback);
}

bool RestoreEscaped() {
  Scheduler& s = g_scheduler;
  if (s.escapedType == nullptr) {
    return false;
  }
  PyErr_Restore(s.escapedType, s.escapedValue, s.escapedTraceback);
  s.escapedType = s.escapedValue = s.escapedTraceback = nullptr;
  return true;
}

void Notify(TaskletObject* previous, TaskletObject* next) {
  Scheduler& s = g_scheduler;
  if (s.callback == nullptr) {
    return;
  }
  // A switch is prepared with no exception pending, so whatever is set now came from the
  // callback.
  s.callback(reinterpret_cast<PyObject*>(previous), reinterpret_cast<PyObject*>(next));
  if (PyErr_Occurred()) {
    PyErr_WriteUnraisable(nullptr);
  }
}

// Steals the reference to `next`.
void MakeCurrent(TaskletObject* next) {
  Scheduler& s = g_scheduler;
  TaskletObject* previous = s.current;
  s.current = next;
  PyStackless_Running.currentId = next->id;
  Py_DECREF(previous);
}

bool BudgetSpent() {
  const Scheduler& s = g_scheduler;
  return s.runBudget > 0 && PySys_GetTickCount() - s.runStart >= s.runBudget;
}

// The main tasklet takes over out of turn: an exception escaped, it was killed or raised into,
// or nothing else can ever run.
TaskletObject* MainOutOfTurn() {
  Scheduler& s = g_scheduler;
  UnlinkTasklet(s.main);
  return reinterpret_cast<TaskletObject*>(Py_NewRef(reinterpret_cast<PyObject*>(s.main)));
}

// A new reference to the tasklet due next (a popped one's is the run queue's). The running
// tasklet has already been queued where it waits, if anywhere.
TaskletObject* PickNext() {
  Scheduler& s = g_scheduler;
  TaskletObject* main = s.main;
  if (s.escapedType != nullptr || main->armedType != nullptr) {
    return MainOutOfTurn();
  }
  if (s.mainInRun && (s.runQueue.count == 0 || BudgetSpent())) {
    return MainOutOfTurn();  // the run is over; the main tasklet is in no queue
  }
  if (TaskletObject* next = s.runQueue.PopFront()) {
    return next;
  }
  // The main tasklet waits on a channel and the last other runnable tasklet has ended.
  Arm(main, Py_NewRef(PyExc_RuntimeError),
      PyUnicode_FromString("Deadlock: the last runnable tasklet cannot be blocked."));
  return MainOutOfTurn();
}

// The greenlet to switch to for `next`, made on its first run; null when it cannot be made
// (the tasklet is then ended and its error escapes to the main tasklet).
PyObject* GreenletOf(TaskletObject* next) {
  Scheduler& s = g_scheduler;
  if (next == s.main) {
    return s.mainGreenlet;
  }
  if (next->greenlet == nullptr) {
    next->greenlet = GreenletNew(s.bootstrap, s.mainGreenlet);
    if (next->greenlet == nullptr) {
      next->state = TaskletState::Dead;
      TaskletReleaseCall(next);
      StoreEscaped();
    }
  }
  return next->greenlet;
}

// Picks the next tasklet, tells the callback and makes it current; its greenlet, or null when
// the running tasklet simply goes on. The caller has set `inScheduler`.
PyObject* PrepareSwitch() {
  Scheduler& s = g_scheduler;
  TaskletObject* previous = s.current;
  TaskletObject* next;
  PyObject* target;
  for (;;) {
    next = PickNext();
    target = GreenletOf(next);
    if (target != nullptr) {
      break;
    }
    Py_DECREF(next);
  }
  if (next == previous) {
    Py_DECREF(next);
    return nullptr;
  }
  Notify(previous, next);
  MakeCurrent(next);
  // Only the main tasklet's greenlet starts tasklets (see the top of the file).
  if (previous != s.main && next->state != TaskletState::Started) {
    return s.mainGreenlet;
  }
  return target;
}

// Code that runs first wherever a switch lands: the greenlet of a tasklet that ended has
// returned from its run by now.
void Arrived() {
  Scheduler& s = g_scheduler;
  if (s.endedGreenlet != nullptr) {
    s.inScheduler = true;
    Py_CLEAR(s.endedGreenlet);
    s.inScheduler = false;
  }
}

// Switches to the next tasklet; returns when the running tasklet is current again. -1 with an
// exception when greenlet threw into it instead (its exit).
int SwitchAway() {
  Scheduler& s = g_scheduler;
  TaskletObject* self = s.current;
  s.inScheduler = true;
  PyObject* target = PrepareSwitch();
  s.inScheduler = false;
  while (target != nullptr) {
    PyObject* result = GreenletSwitch(target);
    Arrived();
    if (result == nullptr) {
      return -1;
    }
    Py_DECREF(result);
    // Landed on the main tasklet's greenlet for another tasklet made current (one that is
    // to start, or a tasklet's end that could not hand over directly): pass control on.
    target = s.current != self ? s.current->greenlet : nullptr;
  }
  return 0;
}

// The end of a tasklet's run: the next tasklet is made current, and the run's return hands
// over to it through the greenlet's parent. Takes over the run's reference to `self`; the
// tasklet's last reference may go here, and its finalisers must not switch.
void EndTasklet(TaskletObject* self) {
  Scheduler& s = g_scheduler;
  s.inScheduler = true;
  UnlinkTasklet(self);
  self->state = TaskletState::Dead;
  TaskletReleaseCall(self);
  if (self != s.current) {
    // Greenlet ended it from elsewhere; its run returns to whoever did.
    Py_DECREF(self);
    s.inScheduler = false;
    return;
  }
  PyObject* own = self->greenlet;
  self->greenlet = nullptr;
  Py_XSETREF(s.endedGreenlet, own);
  PyObject* target = PrepareSwitch();
  Py_DECREF(self);
  s.inScheduler = false;
  if (target == nullptr || !GreenletEndInto(own, target)) {
    // The main tasklet's greenlet passes control on to `current`.
    GreenletEndInto(own, s.mainGreenlet);
  }
}

}  // namespace

bool CheckSchedulerThread() {
  if (g_scheduler.main == nullptr && SchedulerInitialize() != 0) {
    return false;
  }
  if (PyThread_get_thread_ident() != g_scheduler.threadId) {
    PyErr_SetString(PyExc_RuntimeError,
                    "tasklets and channels can only be used on the scheduler's thread");
    return false;
  }
  return true;
}

bool CheckMaySwitch() {
  if (g_scheduler.inScheduler) {
    PyErr_SetString(PyExc_RuntimeError,
                    "cannot switch tasklets inside the scheduler (schedule callback or finaliser)");
    return false;
  }
  return true;
}

bool CheckMayBlock() {
  Scheduler& s = g_scheduler;
  if (s.current->blockTrap) {
    PyErr_SetString(PyExc_RuntimeError, "this tasklet does not like to be blocked.");
    return false;
  }
  if (!CheckMaySwitch()) {
    return false;
  }
  // The main tasklet waiting in run() takes over when nothing else is runnable; a main
  // tasklet blocked itself cannot, so the tasklet about to block gets the error.
  bool mainTakesOver = s.mainInRun && s.current != s.main;
  if (s.runQueue.count == 0 && !mainTakesOver) {
    PyErr_SetString(PyExc_RuntimeError, "Deadlock: the last runnable tasklet cannot be blocked.");
    return false;
  }
  return true;
}

void Arm(TaskletObject* tasklet, PyObject* type, PyObject* value) {
  Py_XSETREF(tasklet->armedType, type);
  Py_XSETREF(tasklet->armedValue, value);
}

bool RaiseArmed(TaskletObject* tasklet) {
  if (tasklet->armedType == nullptr) {
    return false;
  }
  PyErr_Restore(tasklet->armedType, tasklet->armedValue, nullptr);
  tasklet->armedType = nullptr;
  tasklet->armedValue = nullptr;
  return true;
}

int SuspendCurrent() {
  Scheduler& s = g_scheduler;
  TaskletObject* self = s.current;
  if (SwitchAway() < 0) {
    // Thrown into by greenlet itself (its exit when it destroys the greenlet): no longer
    // scheduled by us, so leave every queue and unwind.
    UnlinkTasklet(self);
    return -1;
  }
  if (self == s.main && RestoreEscaped()) {
    return -1;
  }
  return RaiseArmed(self) ? -1 : 0;
}

int SwitchToNow(TaskletObject* target) {
  Scheduler& s = g_scheduler;
  if (!CheckMaySwitch()) {
    return -1;
  }
  s.runQueue.PushFront(s.current);
  s.runQueue.PushFront(target);
  return SuspendCurrent();
}

PyObject* RunScheduler(int64_t budget) {
  Scheduler& s = g_scheduler;
  if (!CheckSchedulerThread() || !CheckMaySwitch()) {
    return nullptr;
  }
  if (s.current != s.main) {
    PyErr_SetString(PyExc_RuntimeError, "run() must be run from the main thread's main tasklet.");
    return nullptr;
  }
  s.runStart = budget > 0 ? PySys_GetTickCount() : 0;
  s.runBudget = budget;
  s.mainInRun = true;
  int switched = SwitchAway();
  s.mainInRun = false;
  if (switched < 0 || RestoreEscaped() || RaiseArmed(s.main)) {
    return nullptr;
  }
  Py_RETURN_NONE;
}

bool MakeException(PyObject* klass, PyObject* args, PyObject** type, PyObject** value) {
  bool hasArgs = args != nullptr && PyTuple_GET_SIZE(args) > 0;
  // Native callers may pass no class at all; that is the same type error as a wrong one.
  if (klass != nullptr && PyExceptionInstance_Check(klass)) {
    if (hasArgs) {
      PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
      return false;
    }
    *type = Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(klass)));
    *value = Py_NewRef(klass);
    return true;
  }
  if (klass != nullptr && PyExceptionClass_Check(klass)) {
    *type = Py_NewRef(klass);
    // An argument tuple is instantiated lazily as klass(*args).
    *value = args != nullptr ? Py_NewRef(args) : nullptr;
    return true;
  }
  PyErr_SetString(PyExc_TypeError,
                  "exceptions must be classes or instances deriving from BaseException");
  return false;
}

bool MakeExceptionFromArguments(PyObject* arguments, const char* method, PyObject** type,
                                PyObject** value) {
  Py_ssize_t count = PyTuple_GET_SIZE(arguments);
  if (count < 1) {
    PyErr_Format(PyExc_TypeError, "%s() needs an exception class or instance", method);
    return false;
  }
  PyObject* rest = PyTuple_GetSlice(arguments, 1, count);
  if (rest == nullptr) {
    return false;
  }
  bool made = MakeException(PyTuple_GET_ITEM(arguments, 0), rest, type, value);
  Py_DECREF(rest);
  return made;
}

// The run callable of every tasklet greenlet: runs the tasklet made current for it. Its
// arguments are the return value of a tasklet that ended into this one; they mean nothing.
static PyObject* Bootstrap(PyObject*, PyObject*) {
  Arrived();
  TaskletObject* self = g_scheduler.current;
  const TaskletStackTop top(self, __builtin_frame_address(0));
  Py_INCREF(self);
  self->state = TaskletState::Started;
  PyObject* result = nullptr;
  if (!RaiseArmed(self)) {
    // The call stays bound until the tasklet ends, so its text can name the function.
    PyObject* func = Py_NewRef(self->func);
    PyObject* args = Py_NewRef(self->args);
    PyObject* kwargs = Py_XNewRef(self->kwargs);
    result = PyObject_Call(func, args, kwargs);
    Py_DECREF(func);
    Py_DECREF(args);
    Py_XDECREF(kwargs);
  }
  if (result != nullptr) {
    Py_DECREF(result);
  } else if (PyErr_ExceptionMatches(TaskletExitType) || GreenletExitPending()) {
    // The normal end of a killed tasklet, or greenlet unwinding one it destroys.
    PyErr_Clear();
  } else {
    StoreEscaped();
  }
  EndTasklet(self);
  Py_RETURN_NONE;
}

static PyMethodDef g_bootstrapDef = {"_tasklet_bootstrap", Bootstrap, METH_VARARGS, nullptr};

bool SchedulerReady() {
  return g_scheduler.main != nullptr;
}

int SchedulerInitialize() {
  Scheduler& s = g_scheduler;
  if (s.main != nullptr) {
    return 0;
  }
  // Tasklets belong to the main thread: a first use from a worker must not adopt the worker.
  if (!_PyOS_IsMainThread()) {
    PyErr_SetString(PyExc_RuntimeError,
                    "the tasklet runtime can only be set up on the main thread");
    return -1;
  }
  if (!GreenletImport()) {
    return -1;
  }
  if (PyType_Ready(&TaskletType) < 0 || PyType_Ready(&ChannelType) < 0) {
    return -1;
  }
  if (TaskletExitType == nullptr) {
    TaskletExitType = PyErr_NewExceptionWithDoc(
        "stackless.TaskletExit", "Raised in a tasklet to kill it; ends the tasklet quietly.",
        PyExc_SystemExit, nullptr);
    if (TaskletExitType == nullptr) {
      return -1;
    }
  }
  PyTasklet_TypePtr = &TaskletType;
  PyChannel_TypePtr = &ChannelType;
  PyExc_TaskletExit = TaskletExitType;
  PyObject* mainGreenlet = GreenletMainOfThread();
  if (mainGreenlet == nullptr) {
    return -1;
  }
  PyObject* bootstrap = PyCFunction_New(&g_bootstrapDef, nullptr);
  if (bootstrap == nullptr) {
    Py_DECREF(mainGreenlet);
    return -1;
  }
  TaskletObject* main = NewMainTasklet();
  if (main == nullptr) {
    Py_DECREF(mainGreenlet);
    Py_DECREF(bootstrap);
    return -1;
  }
  s.threadId = PyThread_get_thread_ident();
  s.mainGreenlet = mainGreenlet;
  s.bootstrap = bootstrap;
  s.main = main;
  s.current = reinterpret_cast<TaskletObject*>(Py_NewRef(reinterpret_cast<PyObject*>(main)));
  s.readyThreadId.store(s.threadId, std::memory_order_release);
  PyStackless_Running.currentId = main->id;
  __atomic_store_n(&PyStackless_Running.threadId, s.threadId, __ATOMIC_RELEASE);
  return 0;
}

}  // namespace stackless
