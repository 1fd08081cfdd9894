// The Python module `stackless` and the scheduler's C functions.
#include <cstdarg>

#include "PyStacklessHost.h"
#include "Scheduler.h"

using namespace stackless;

namespace {

// Thin entry points over the shared `g_scheduler`: Python reaches them through the method table,
// native code through the extern "C" functions, and both kinds of run end in `RunScheduler`.
// Entries that hand out a tasklet or switch pass `CheckSchedulerThread` first, which sets the
// runtime up on first use and refuses other threads. Tasklets are returned as new references.
PyObject* GetCurrentFunction(PyObject*, PyObject*) {
  if (!CheckSchedulerThread()) {
    return nullptr;
  }
  return Py_NewRef(reinterpret_cast<PyObject*>(g_scheduler.current));
}

PyObject* GetMainFunction(PyObject*, PyObject*) {
  if (!CheckSchedulerThread()) {
    return nullptr;
  }
  return Py_NewRef(reinterpret_cast<PyObject*>(g_scheduler.main));
}

PyObject* GetRunCountFunction(PyObject*, PyObject*) {
  return PyLong_FromLong(PyStackless_GetRunCount());
}

PyObject* ScheduleFunction(PyObject*, PyObject*) {
  Scheduler& s = g_scheduler;
  if (!CheckSchedulerThread() || !CheckMaySwitch()) {
    return nullptr;
  }
  // Another tasklet goes through the switch even with an empty queue, because a spent run budget
  // must still give control back to the main tasklet. With budget left it pops itself and simply
  // goes on.
  if (s.current == s.main && s.runQueue.count == 0) {
    Py_RETURN_NONE;  // nothing else to run
  }
  // The switch takes the head of the queue and never queues the caller, so without this nothing
  // would resume it. With A running and B, C queued, the queue becomes B, C, A and B runs.
  s.runQueue.PushBack(s.current);
  if (SuspendCurrent() < 0) {
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* RunFunction(PyObject*, PyObject* args, PyObject* kwds) {
  static const char* keywords[] = {"timeout", nullptr};
  // `BudgetSpent` tests for a budget above zero, so zero and negative values both mean no limit.
  long long timeout = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwds, "|L:run", const_cast<char**>(keywords), &timeout)) {
    return nullptr;
  }
  return RunScheduler(timeout);
}

PyMethodDef g_moduleFunctions[] = {
    {"getcurrent", GetCurrentFunction, METH_NOARGS, "getcurrent() -> the running tasklet"},
    {"getmain", GetMainFunction, METH_NOARGS, "getmain() -> the main tasklet"},
    {"getruncount", GetRunCountFunction, METH_NOARGS,
     "getruncount() -> number of runnable tasklets, the running one included"},
    {"schedule", ScheduleFunction, METH_NOARGS,
     "schedule()\n\nLets the other runnable tasklets run; the caller goes to the end of the run "
     "queue."},
    {"run", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(RunFunction)),
     METH_VARARGS | METH_KEYWORDS,
     "run(timeout=0)\n\nRuns the runnable tasklets from the main tasklet until none is left or, "
     "with a positive "
     "timeout, until the first switch after that many ticks (microseconds)."},
    {nullptr, nullptr, 0, nullptr},
};

// The size of -1 tells Python that the module's state lives in globals, not per module object.
PyModuleDef g_moduleDef = {
    PyModuleDef_HEAD_INIT,
    "stackless",
    "Tasklets and channels: cooperative lightweight threads over greenlet.",
    -1,
    g_moduleFunctions,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_stackless(void) {
  // Must come first: it readies both types and creates `TaskletExitType`, which are added below.
  if (SchedulerInitialize() != 0) {
    return nullptr;
  }
  PyObject* module = PyModule_Create(&g_moduleDef);
  if (module == nullptr) {
    return nullptr;
  }
  if (PyModule_AddObjectRef(module, "tasklet", reinterpret_cast<PyObject*>(&TaskletType)) < 0 ||
      PyModule_AddObjectRef(module, "channel", reinterpret_cast<PyObject*>(&ChannelType)) < 0 ||
      PyModule_AddObjectRef(module, "TaskletExit", TaskletExitType) < 0) {
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}

extern "C" {

int PyStackless_Initialize(void) {
  return SchedulerInitialize();
}

// Null comes without an exception on a foreign thread, but with one when first-use setup fails.
PyObject* PyStackless_GetCurrent(void) {
  // No tasklet runs on another thread, and native scopes that only look (block traps) must
  // not leave an error behind for saying so.
  bool schedulerThread = SchedulerReady() ? PyThread_get_thread_ident() == g_scheduler.threadId
                                          : _PyOS_IsMainThread() != 0;
  if (!schedulerThread || !CheckSchedulerThread()) {
    return nullptr;
  }
  return Py_NewRef(reinterpret_cast<PyObject*>(g_scheduler.current));
}

int64_t PyStackless_GetCurrentId(void) {
  // Any thread may ask (profiling zones on workers): only the scheduler's thread reads further.
  if (g_scheduler.readyThreadId.load(std::memory_order_acquire) != PyThread_get_thread_ident()) {
    return -1;
  }
  return g_scheduler.current->id;
}

int PyStackless_GetRunCount(void) {
  const Scheduler& s = g_scheduler;
  // The running tasklet is in no queue, nor is a main tasklet waiting in run(). With main in
  // run(), A running and B, C queued, this gives 1 + 2 + 1 = 4.
  return 1 + s.runQueue.count + (s.mainInRun ? 1 : 0);
}

PyObject* PyStackless_RunWatchdogEx(int64_t budget, int /*flags*/) {
  // Every run is soft and counts the whole run: the scheduler never interrupts a tasklet.
  return RunScheduler(budget);
}

void PyStackless_SetScheduleFastcallback(PyStackless_ScheduleFastcallback callback) {
  // Null turns the notifications off.
  g_scheduler.callback = callback;
}

PyObject* PyStackless_CallMethod_Main(PyObject* object, const char* name, const char* format, ...) {
  Scheduler& s = g_scheduler;
  if (object == nullptr || name == nullptr) {
    PyErr_BadInternalCall();
    return nullptr;
  }
  if (!CheckSchedulerThread()) {
    return nullptr;
  }
  if (s.current != s.main || s.inScheduler) {
    PyErr_SetString(PyExc_RuntimeError,
                    "PyStackless_CallMethod_Main needs the main tasklet to be running");
    return nullptr;
  }
  PyObject* args;
  // An empty format would build None, not an empty tuple.
  if (format != nullptr && *format != '\0') {
    va_list arguments;
    va_start(arguments, format);
    args = Py_VaBuildValue(format, arguments);
    va_end(arguments);
  } else {
    args = PyTuple_New(0);
  }
  if (args == nullptr) {
    return nullptr;
  }
  // Format "i" with 5 builds a bare 5, wrapped here as (5,). A single "O" given a tuple is not
  // wrapped: its items become the arguments.
  if (!PyTuple_Check(args)) {
    Py_SETREF(args, PyTuple_Pack(1, args));
    if (args == nullptr) {
      return nullptr;
    }
  }
  PyObject* method = PyObject_GetAttrString(object, name);
  // A failed lookup leaves its exception set and still reaches the release of `args`.
  PyObject* result = method != nullptr ? PyObject_Call(method, args, nullptr) : nullptr;
  Py_XDECREF(method);
  Py_DECREF(args);
  return result;
}

}  // extern "C"
