// The run queue, the hub loop, switching and the bounded run.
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

struct RunLimit {
  int64_t start;
  int64_t budget;  // ticks; 0 or less: no limit
};

void StoreEscaped() {
  Scheduler& s = g_scheduler;
  if (s.escapedType != nullptr) {
    // The main tasklet takes one escaped exception at a time; the hub stops at the first,
    // so a second one can only come from a finaliser.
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
  // The hub holds no exception of its own, so whatever is set now came from the callback.
  s.callback(reinterpret_cast<PyObject*>(previous), reinterpret_cast<PyObject*>(next));
  if (PyErr_Occurred()) {
    PyErr_WriteUnraisable(nullptr);
  }
}

void MakeCurrent(TaskletObject* next) {
  Scheduler& s = g_scheduler;
  Py_INCREF(next);
  TaskletObject* previous = s.current;
  s.current = next;
  Py_DECREF(previous);
}

// Runs `next` on its greenlet until it switches back to the hub or ends.
void ResumeTasklet(TaskletObject* next) {
  Scheduler& s = g_scheduler;
  if (next->greenlet == nullptr) {
    next->greenlet = GreenletNew(s.bootstrap, s.hub);
    if (next->greenlet == nullptr) {
      next->state = TaskletState::Dead;
      TaskletReleaseCall(next);
      StoreEscaped();
      return;
    }
  }
  s.inHub = false;
  PyObject* result = GreenletSwitch(next->greenlet);
  s.inHub = true;
  if (result == nullptr) {
    StoreEscaped();
  } else {
    Py_DECREF(result);
  }
  if (next->state == TaskletState::Dead) {
    Py_CLEAR(next->greenlet);
  }
}

// The hub: runs on the main greenlet while the main tasklet waits, picking runnable
// tasklets in FIFO order until the main tasklet is due again.
void HubLoop(const RunLimit* limit) {
  Scheduler& s = g_scheduler;
  TaskletObject* main = s.main;
  s.inHub = true;
  for (;;) {
    if (s.escapedType != nullptr || main->armedType != nullptr) {
      UnlinkTasklet(main);
      break;
    }
    if (limit != nullptr) {
      if (s.runQueue.count == 0) {
        break;
      }
      if (limit->budget > 0 && PySys_GetTickCount() - limit->start >= limit->budget) {
        break;
      }
    }
    TaskletObject* next = s.runQueue.PopFront();
    if (next == nullptr) {
      // The main tasklet waits on a channel and nothing else can run to wake it.
      UnlinkTasklet(main);
      Arm(main, Py_NewRef(PyExc_RuntimeError),
          PyUnicode_FromString("Deadlock: the last runnable tasklet cannot be blocked."));
      break;
    }
    if (next == main) {
      Py_DECREF(next);
      break;
    }
    Notify(s.current, next);
    MakeCurrent(next);
    Py_DECREF(next);  // the run queue's reference; `current` holds it now
    ResumeTasklet(next);
  }
  if (s.current != main) {
    Notify(s.current, main);
    MakeCurrent(main);
  }
  s.inHub = false;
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
  if (g_scheduler.inHub) {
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
  if (s.current == s.main && s.runQueue.count == 0) {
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
  if (self == s.main) {
    HubLoop(nullptr);
    if (RestoreEscaped()) {
      return -1;
    }
  } else {
    PyObject* result = GreenletSwitch(s.hub);
    if (result == nullptr) {
      // Thrown into by greenlet itself (its exit when it destroys the greenlet): no longer
      // scheduled by us, so leave every queue and unwind.
      UnlinkTasklet(self);
      return -1;
    }
    Py_DECREF(result);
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
  RunLimit limit{budget > 0 ? PySys_GetTickCount() : 0, budget};
  s.mainInRun = true;
  HubLoop(&limit);
  s.mainInRun = false;
  if (RestoreEscaped() || RaiseArmed(s.main)) {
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

// The run callable of every tasklet greenlet: runs the tasklet that the hub made current.
static PyObject* Bootstrap(PyObject*, PyObject*) {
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
  UnlinkTasklet(self);
  self->state = TaskletState::Dead;
  TaskletReleaseCall(self);
  Py_DECREF(self);
  Py_RETURN_NONE;
}

static PyMethodDef g_bootstrapDef = {"_tasklet_bootstrap", Bootstrap, METH_NOARGS, nullptr};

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
  PyObject* hub = GreenletMainOfThread();
  if (hub == nullptr) {
    return -1;
  }
  PyObject* bootstrap = PyCFunction_New(&g_bootstrapDef, nullptr);
  if (bootstrap == nullptr) {
    Py_DECREF(hub);
    return -1;
  }
  TaskletObject* main = NewMainTasklet();
  if (main == nullptr) {
    Py_DECREF(hub);
    Py_DECREF(bootstrap);
    return -1;
  }
  s.threadId = PyThread_get_thread_ident();
  s.hub = hub;
  s.bootstrap = bootstrap;
  s.main = main;
  s.current = reinterpret_cast<TaskletObject*>(Py_NewRef(reinterpret_cast<PyObject*>(main)));
  return 0;
}

}  // namespace stackless
