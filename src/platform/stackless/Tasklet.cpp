// The tasklet type: binding, scheduling, killing, and its C functions.
#include <cstddef>

#include "PyStacklessHost.h"
#include "Scheduler.h"

namespace stackless {

// Implements the Python tasklet type and the C functions over it, both going through the same
// shared functions. Binding stores a callable, setup adds the arguments and appends the tasklet to
// the run queue, and kill or raise_exception arms an exception and switches to the tasklet at
// once. What is allowed at each point follows from the tasklet's state, its args field and its
// queue membership, read together with the global scheduler's current tasklet. The switching
// itself is left to the scheduler's functions, so the code here must put fields and queues in
// order before calling them.
PyObject* TaskletExitType = nullptr;

namespace {

// Wider than being in the run queue: blocked and running tasklets count too, and so does the main
// tasklet while mainInRun is set, whichever tasklet is current. A started tasklet taken out by
// remove() does not count.
bool IsScheduled(const TaskletObject* tasklet) {
  const Scheduler& s = g_scheduler;
  return tasklet->queue == &s.runQueue || tasklet->blockedOn != nullptr || tasklet == s.current ||
         (tasklet->isMain && s.mainInRun);
}

// For a New tasklet the args field decides: tasklet(f) is not alive yet, while tasklet(f, (1,)) is
// alive before it has been queued and can go straight to insert().
bool IsAlive(const TaskletObject* tasklet) {
  switch (tasklet->state) {
    case TaskletState::Dead:
      return false;
    case TaskletState::Started:
      return true;
    case TaskletState::New:
      return tasklet->args != nullptr;
  }
  return false;
}

// Gives a borrowed pointer, or null with TypeError set; the C functions below turn that null into
// -1.
TaskletObject* AsTasklet(PyObject* object) {
  if (object == nullptr || !IsTasklet(object)) {
    PyErr_SetString(PyExc_TypeError, "expected a stackless.tasklet");
    return nullptr;
  }
  return reinterpret_cast<TaskletObject*>(object);
}

// Takes borrowed arguments and stores its own references. A dead tasklet may be bound again and
// goes back to New. Binding does not queue anything; setup or insert does that.
int TaskletBind(TaskletObject* self, PyObject* func, PyObject* args, PyObject* kwargs) {
  if (self->isMain) {
    PyErr_SetString(PyExc_RuntimeError, "the main tasklet cannot be bound");
    return -1;
  }
  // IsScheduled is needed besides the state, because a New tasklet may already sit in the run
  // queue with the call it is about to make.
  if (self->state == TaskletState::Started || IsScheduled(self)) {
    PyErr_SetString(PyExc_RuntimeError, "cannot bind a tasklet that is scheduled or has started");
    return -1;
  }
  // None and a missing argument mean the same from here on, so the checks below need to look for
  // null alone.
  if (func == Py_None) {
    func = nullptr;
  }
  if (args == Py_None) {
    args = nullptr;
  }
  if (kwargs == Py_None) {
    kwargs = nullptr;
  }
  if (func != nullptr && !PyCallable_Check(func)) {
    PyErr_SetString(PyExc_TypeError, "tasklet function must be a callable");
    return -1;
  }
  if (args != nullptr && !PyTuple_Check(args)) {
    PyErr_SetString(PyExc_TypeError, "tasklet args must be a tuple");
    return -1;
  }
  if (kwargs != nullptr && !PyDict_Check(kwargs)) {
    PyErr_SetString(PyExc_TypeError, "tasklet kwargs must be a dict");
    return -1;
  }
  // bind(None) passes and unbinds the tasklet, but bind(None, (1,)) is refused, since args without
  // a function would make IsAlive report a tasklet that has nothing to call.
  if (func == nullptr && (args != nullptr || kwargs != nullptr)) {
    PyErr_SetString(PyExc_TypeError, "tasklet arguments need a function to bind them to");
    return -1;
  }
  // The argument checks are all done by now, so a call they refuse leaves the earlier binding
  // untouched.
  TaskletReleaseCall(self);
  // A tasklet that greenlet ended itself (its exit thrown in) still holds the dead greenlet;
  // rebound, it needs a fresh one, or switching to the old one would return at once.
  Py_CLEAR(self->greenlet);
  self->func = Py_XNewRef(func);
  // With kwargs alone the args become an empty tuple: bind(f, None, {"x": 1}) must count as set
  // up, and IsAlive looks at args. When both are missing args stays null, which leaves the tasklet
  // open for a later setup().
  if (kwargs != nullptr && args == nullptr) {
    args = PyTuple_New(0);
    if (args == nullptr) {
      return -1;
    }
  } else {
    Py_XINCREF(args);
  }
  self->args = args;
  self->kwargs = Py_XNewRef(kwargs);
  self->state = TaskletState::New;
  return 0;
}

// tp_alloc returns zeroed memory, so the pointers start null and blockTrap and isMain start off.
// Ids count up from 1; 0 belongs to the main tasklet.
PyObject* TaskletNew(PyTypeObject* type, PyObject*, PyObject*) {
  // Arguments are taken by __init__, so subclasses may define their own signature.
  auto* self = reinterpret_cast<TaskletObject*>(type->tp_alloc(type, 0));
  if (self != nullptr) {
    self->id = g_scheduler.nextId++;
    self->state = TaskletState::New;
  }
  return reinterpret_cast<PyObject*>(self);
}

int TaskletInit(PyObject* object, PyObject* args, PyObject* kwds) {
  auto* self = reinterpret_cast<TaskletObject*>(object);
  if (kwds == nullptr && PyTuple_GET_SIZE(args) == 1) {
    return TaskletBind(self, PyTuple_GET_ITEM(args, 0), nullptr, nullptr);  // tasklet(func)
  }
  static const char* keywords[] = {"func", "args", "kwargs", nullptr};
  PyObject* func = nullptr;
  PyObject* callArgs = nullptr;
  PyObject* callKwargs = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwds, "|OOO:tasklet", const_cast<char**>(keywords), &func,
                                   &callArgs, &callKwargs)) {
    return -1;
  }
  // Without arguments nothing is bound or unbound, unlike bind(), whose func defaults to None and
  // so clears the binding.
  if (func == nullptr && callArgs == nullptr && callKwargs == nullptr) {
    return 0;
  }
  return TaskletBind(self, func, callArgs, callKwargs);
}

// Visits the references the tasklet owns. The queue links are left out because a member's
// reference belongs to the queue, not to its neighbours; visiting them would make the collector
// subtract references that the tasklet does not hold.
int TaskletTraverse(PyObject* object, visitproc visit, void* arg) {
  auto* self = reinterpret_cast<TaskletObject*>(object);
  Py_VISIT(self->dict);
  Py_VISIT(self->func);
  Py_VISIT(self->args);
  Py_VISIT(self->kwargs);
  Py_VISIT(self->greenlet);
  Py_VISIT(self->transferValue);
  Py_VISIT(self->transferType);
  Py_VISIT(self->armedType);
  Py_VISIT(self->armedValue);
  return 0;
}

int TaskletClear(PyObject* object) {
  // Only unreachable tasklets get here: queued and running ones are referenced from outside
  // the collector's view (the queues, their own greenlet's stack).
  auto* self = reinterpret_cast<TaskletObject*>(object);
  Py_CLEAR(self->dict);
  TaskletReleaseCall(self);
  Py_CLEAR(self->greenlet);
  return 0;
}

// Untracking comes first so that a collection set off by the releases below cannot traverse a
// half-cleared object. Weak references are cleared while the fields are still intact, as their
// callbacks can run Python code.
void TaskletDealloc(PyObject* object) {
  auto* self = reinterpret_cast<TaskletObject*>(object);
  PyObject_GC_UnTrack(object);
  if (self->weakrefs != nullptr) {
    PyObject_ClearWeakRefs(object);
  }
  TaskletClear(object);
  // Python subclasses are released by their own dealloc, which calls this one.
  Py_TYPE(object)->tp_free(object);
}

// The order of the tests matters: IsScheduled is also true for running and blocked tasklets, so
// those must be told apart first. A tasklet with args that was not inserted still reads "bound".
const char* StateText(const TaskletObject* self) {
  if (self->state == TaskletState::Dead) {
    return "dead";
  }
  if (self == g_scheduler.current) {
    return "running";
  }
  if (self->blockedOn != nullptr) {
    return "blocked";
  }
  if (IsScheduled(self)) {
    return "scheduled";
  }
  if (self->state == TaskletState::Started) {
    return "suspended";  // started, then taken out of the run queue
  }
  return self->func != nullptr ? "bound" : "unbound";
}

PyObject* TaskletRepr(PyObject* object) {
  auto* self = reinterpret_cast<TaskletObject*>(object);
  const char* typeName = Py_TYPE(object)->tp_name;
  if (self->isMain) {
    return PyUnicode_FromFormat("<%s %lld main %s>", typeName, static_cast<long long>(self->id),
                                StateText(self));
  }
  if (self->func != nullptr) {
    // Some callables, such as functools.partial objects, have no __qualname__; their repr is used
    // and the lookup error dropped. The check for a str is needed because %U accepts nothing else.
    PyObject* name = PyObject_GetAttrString(self->func, "__qualname__");
    if (name == nullptr || !PyUnicode_Check(name)) {
      PyErr_Clear();
      Py_XDECREF(name);
      name = PyObject_Repr(self->func);
      if (name == nullptr) {
        return nullptr;
      }
    }
    PyObject* text = PyUnicode_FromFormat("<%s %lld %U %s>", typeName,
                                          static_cast<long long>(self->id), name, StateText(self));
    Py_DECREF(name);
    return text;
  }
  return PyUnicode_FromFormat("<%s %lld %s>", typeName, static_cast<long long>(self->id),
                              StateText(self));
}

PyObject* TaskletBindMethod(PyObject* object, PyObject* args, PyObject* kwds) {
  static const char* keywords[] = {"func", "args", "kwargs", nullptr};
  // The default is None rather than null, but TaskletBind treats both alike, so a plain bind()
  // unbinds.
  PyObject* func = Py_None;
  PyObject* callArgs = nullptr;
  PyObject* callKwargs = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwds, "|OOO:bind", const_cast<char**>(keywords), &func,
                                   &callArgs, &callKwargs)) {
    return nullptr;
  }
  if (TaskletBind(reinterpret_cast<TaskletObject*>(object), func, callArgs, callKwargs) < 0) {
    return nullptr;
  }
  return Py_NewRef(object);
}

PyObject* TaskletSetupMethod(PyObject* object, PyObject* args, PyObject* kwds) {
  if (TaskletSetup(reinterpret_cast<TaskletObject*>(object), args, kwds) < 0) {
    return nullptr;
  }
  return Py_NewRef(object);
}

PyObject* TaskletInsertMethod(PyObject* object, PyObject*) {
  if (TaskletInsert(reinterpret_cast<TaskletObject*>(object)) < 0) {
    return nullptr;
  }
  return Py_NewRef(object);
}

// A started tasklet removed here stays alive and reads "suspended" until insert() queues it again.
// Blocked tasklets are refused, as they wait in a channel's queue and not in the run queue.
PyObject* TaskletRemoveMethod(PyObject* object, PyObject*) {
  auto* self = reinterpret_cast<TaskletObject*>(object);
  if (!CheckSchedulerThread()) {
    return nullptr;
  }
  if (self->blockedOn != nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "You cannot remove a blocked tasklet.");
    return nullptr;
  }
  if (self == g_scheduler.current || (self->isMain && g_scheduler.mainInRun)) {
    PyErr_SetString(PyExc_RuntimeError, "You cannot remove the running tasklet.");
    return nullptr;
  }
  UnlinkTasklet(self);
  return Py_NewRef(object);
}

PyObject* TaskletKillMethod(PyObject* object, PyObject*) {
  if (PyTasklet_Kill(object) < 0) {
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* TaskletRaiseExceptionMethod(PyObject* object, PyObject* args) {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  // TaskletRaise takes over both references on every path, failures included, so nothing is
  // released here. The short circuit keeps it from being called when no exception could be made.
  if (!MakeExceptionFromArguments(args, "raise_exception", &type, &value) ||
      TaskletRaise(reinterpret_cast<TaskletObject*>(object), type, value, false) < 0) {
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* GetAlive(PyObject* object, void*) {
  return PyBool_FromLong(IsAlive(reinterpret_cast<TaskletObject*>(object)));
}

PyObject* GetBlocked(PyObject* object, void*) {
  return PyBool_FromLong(reinterpret_cast<TaskletObject*>(object)->blockedOn != nullptr);
}

PyObject* GetScheduled(PyObject* object, void*) {
  return PyBool_FromLong(IsScheduled(reinterpret_cast<TaskletObject*>(object)));
}

PyObject* GetIsMain(PyObject* object, void*) {
  return PyBool_FromLong(reinterpret_cast<TaskletObject*>(object)->isMain);
}

PyObject* GetIsCurrent(PyObject* object, void*) {
  return PyBool_FromLong(reinterpret_cast<TaskletObject*>(object) == g_scheduler.current);
}

PyObject* GetBlockTrap(PyObject* object, void*) {
  return PyBool_FromLong(reinterpret_cast<TaskletObject*>(object)->blockTrap);
}

int SetBlockTrap(PyObject* object, PyObject* value, void*) {
  if (value == nullptr) {
    PyErr_SetString(PyExc_AttributeError, "block_trap cannot be deleted");
    return -1;
  }
  // PyObject_IsTrue can run Python code and fail; the old setting is then kept. On success 0 or 1
  // is stored.
  int truth = PyObject_IsTrue(value);
  if (truth < 0) {
    return -1;
  }
  reinterpret_cast<TaskletObject*>(object)->blockTrap = truth;
  return 0;
}

PyObject* GetId(PyObject* object, void*) {
  return PyLong_FromLongLong(reinterpret_cast<TaskletObject*>(object)->id);
}

// bind and setup take a third parameter for keywords, so their flags must include METH_KEYWORDS
// for the interpreter to call them with it. The inner cast to void (*)() is a neutral step between
// the two function pointer types.
PyMethodDef g_taskletMethods[] = {
    {"bind", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(TaskletBindMethod)),
     METH_VARARGS | METH_KEYWORDS,
     "bind(func=None, args=None, kwargs=None) -> self\n\nBinds the tasklet to a callable (None "
     "unbinds it)."},
    {"setup", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(TaskletSetupMethod)),
     METH_VARARGS | METH_KEYWORDS,
     "setup(*args, **kwargs) -> self\n\nBinds the arguments and schedules the tasklet."},
    {"insert", TaskletInsertMethod, METH_NOARGS,
     "insert() -> self\n\nAppends the tasklet to the run queue."},
    {"remove", TaskletRemoveMethod, METH_NOARGS,
     "remove() -> self\n\nTakes the tasklet out of the run queue."},
    {"kill", TaskletKillMethod, METH_NOARGS,
     "kill()\n\nRaises TaskletExit in the tasklet at once; a tasklet that never ran just ends."},
    {"raise_exception", TaskletRaiseExceptionMethod, METH_VARARGS,
     "raise_exception(klass, *args)\n\nRaises klass(*args) in the tasklet at once."},
    {nullptr, nullptr, 0, nullptr},
};

// An entry with a null setter is read-only: assigning to it from Python raises AttributeError.
PyGetSetDef g_taskletGetSet[] = {
    {"alive", GetAlive, nullptr, "True while the tasklet is set up or running and has not ended.",
     nullptr},
    {"blocked", GetBlocked, nullptr, "True while the tasklet waits on a channel.", nullptr},
    {"scheduled", GetScheduled, nullptr, "True when the tasklet is runnable, running or blocked.",
     nullptr},
    {"is_main", GetIsMain, nullptr, "True for the main tasklet.", nullptr},
    {"is_current", GetIsCurrent, nullptr, "True for the running tasklet.", nullptr},
    {"block_trap", GetBlockTrap, SetBlockTrap,
     "When set, a blocking channel operation raises instead.", nullptr},
    {"id", GetId, nullptr, "Serial number of the tasklet; the main tasklet is 0.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// tp_alloc and tp_free are not set here; PyType_Ready fills them in by inheritance, so it must run
// before a tasklet is made.
PyTypeObject TaskletType = [] {
  PyTypeObject type{};
  type.ob_base = PyVarObject{PyObject_HEAD_INIT(nullptr) 0};
  type.tp_name = "stackless.tasklet";
  type.tp_basicsize = sizeof(TaskletObject);
  type.tp_dealloc = TaskletDealloc;
  type.tp_repr = TaskletRepr;
  // Calling a tasklet is the same as setup(): t(1, 2) binds the arguments (1, 2), queues t and
  // returns it.
  type.tp_call = TaskletSetupMethod;
  type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
  type.tp_doc =
      "tasklet(func=None, args=None, kwargs=None)\n\nA lightweight thread of execution; call it "
      "with arguments to schedule it.";
  type.tp_traverse = TaskletTraverse;
  type.tp_clear = TaskletClear;
  type.tp_weaklistoffset = offsetof(TaskletObject, weakrefs);
  type.tp_methods = g_taskletMethods;
  type.tp_getset = g_taskletGetSet;
  type.tp_dictoffset = offsetof(TaskletObject, dict);
  type.tp_init = TaskletInit;
  type.tp_new = TaskletNew;
  return type;
}();

// Allocates directly instead of through TaskletNew, so no serial number is used up. The main
// tasklet is Started from birth, which makes it alive without a function or args.
TaskletObject* NewMainTasklet() {
  auto* main = reinterpret_cast<TaskletObject*>(TaskletType.tp_alloc(&TaskletType, 0));
  if (main != nullptr) {
    main->id = 0;
    main->isMain = true;
    main->state = TaskletState::Started;
  }
  return main;
}

// Py_CLEAR nulls each field before dropping the reference, so a finaliser that comes back to this
// tasklet does not find a dying object there. State, greenlet and queue membership are left to the
// caller.
void TaskletReleaseCall(TaskletObject* tasklet) {
  Py_CLEAR(tasklet->func);
  Py_CLEAR(tasklet->args);
  Py_CLEAR(tasklet->kwargs);
  Py_CLEAR(tasklet->transferValue);
  Py_CLEAR(tasklet->transferType);
  Py_CLEAR(tasklet->armedType);
  Py_CLEAR(tasklet->armedValue);
}

int TaskletSetup(TaskletObject* tasklet, PyObject* args, PyObject* kwargs) {
  if (!CheckSchedulerThread()) {
    return -1;
  }
  if (tasklet->func == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "the tasklet is not bound to a function");
    return -1;
  }
  // Args already given to bind or the constructor count as set up: tasklet(f, (1,)) is started
  // with insert(), and calling setup() on it raises.
  if (tasklet->state != TaskletState::New || tasklet->args != nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "the tasklet is already set up");
    return -1;
  }
  // Null comes from C callers and means a call without positional arguments. Each branch that goes
  // on leaves one owned reference in args, which the kwargs check must drop if it fails.
  if (args == nullptr) {
    args = PyTuple_New(0);
    if (args == nullptr) {
      return -1;
    }
  } else if (!PyTuple_Check(args)) {
    PyErr_SetString(PyExc_TypeError, "tasklet args must be a tuple");
    return -1;
  } else {
    Py_INCREF(args);
  }
  if (kwargs != nullptr && !PyDict_Check(kwargs)) {
    Py_DECREF(args);
    PyErr_SetString(PyExc_TypeError, "tasklet kwargs must be a dict");
    return -1;
  }
  // Must be stored before TaskletInsert, which refuses a New tasklet whose args are null. Empty
  // kwargs are stored as null.
  tasklet->args = args;
  tasklet->kwargs = kwargs != nullptr && PyDict_GET_SIZE(kwargs) > 0 ? Py_NewRef(kwargs) : nullptr;
  return TaskletInsert(tasklet);
}

int TaskletInsert(TaskletObject* tasklet) {
  if (!CheckSchedulerThread()) {
    return -1;
  }
  if (tasklet->blockedOn != nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "You cannot run a blocked tasklet");
    return -1;
  }
  if (!IsAlive(tasklet)) {
    PyErr_SetString(PyExc_RuntimeError, "You cannot run an unbound(dead) tasklet");
    return -1;
  }
  // Inserting a tasklet that is already queued or running succeeds without effect. A second
  // PushBack would break the queue, since a tasklet has a single pair of links.
  if (!IsScheduled(tasklet)) {
    g_scheduler.runQueue.PushBack(tasklet);
  }
  return 0;
}

// Steals type and value on every path; value may be null. Returns 0 or -1 with an exception set.
int TaskletRaise(TaskletObject* tasklet, PyObject* type, PyObject* value, bool isKill) {
  Scheduler& s = g_scheduler;
  if (!CheckSchedulerThread()) {
    Py_XDECREF(type);
    Py_XDECREF(value);
    return -1;
  }
  // A tasklet raising in itself needs no switch: the exception is set in the interpreter and -1
  // lets it travel up from this very call.
  if (tasklet == s.current) {
    PyErr_Restore(type, value, nullptr);
    return -1;
  }
  bool neverRan = tasklet->state == TaskletState::New;
  // A tasklet queued by setup() but not yet run is simply ended by kill(), while raise_exception()
  // goes on below and starts it with the exception armed. Killing a dead tasklet succeeds.
  if (tasklet->state == TaskletState::Dead || (neverRan && (isKill || tasklet->args == nullptr))) {
    // Nothing runs: a kill just ends a tasklet that never ran.
    Py_XDECREF(type);
    Py_XDECREF(value);
    if (tasklet->state == TaskletState::Dead && !isKill) {
      PyErr_SetString(PyExc_RuntimeError, "You cannot raise an exception in a dead tasklet");
      return -1;
    }
    if (neverRan && !isKill) {
      PyErr_SetString(PyExc_RuntimeError, "the tasklet is not set up");
      return -1;
    }
    // Unlinking gives up the queue's reference, so this one keeps the tasklet valid until its
    // fields are released.
    Py_INCREF(tasklet);
    UnlinkTasklet(tasklet);
    // Marked dead before the release, so finalisers run by dropping the function or arguments
    // already see a tasklet that has ended.
    tasklet->state = TaskletState::Dead;
    TaskletReleaseCall(tasklet);
    Py_DECREF(tasklet);
    return 0;
  }
  // Checked before anything is changed, so a refused switch leaves the tasklet in its queue with
  // nothing armed.
  if (!CheckMaySwitch()) {
    Py_XDECREF(type);
    Py_XDECREF(value);
    return -1;
  }
  // Held across the switch, during which other code runs and may drop the remaining references.
  Py_INCREF(tasklet);
  UnlinkTasklet(tasklet);
  Arm(tasklet, type, value);
  int result;
  if (tasklet->isMain && s.mainInRun) {
    // The armed exception ends the main tasklet's run; it runs before this tasklet again.
    s.runQueue.PushFront(s.current);
    // The result tells how the calling tasklet was resumed: -1 means an exception reached the
    // caller itself.
    result = SuspendCurrent();
  } else {
    result = SwitchToNow(tasklet);
  }
  Py_DECREF(tasklet);
  return result;
}

}  // namespace stackless

using namespace stackless;

extern "C" {

PyTypeObject* PyTasklet_TypePtr = nullptr;
PyStacklessRunning PyStackless_Running = {0, -1};
PyObject* PyExc_TaskletExit = nullptr;

// Sets no exception, unlike the functions below: null, other objects and a runtime that is not set
// up all give 0.
int PyTasklet_Check(PyObject* object) {
  return SchedulerReady() && object != nullptr && IsTasklet(object);
}

int PyTasklet_IsMain(PyObject* object) {
  TaskletObject* tasklet = AsTasklet(object);
  return tasklet == nullptr ? -1 : tasklet->isMain;
}

int64_t PyTasklet_GetId(PyObject* object) {
  TaskletObject* tasklet = AsTasklet(object);
  return tasklet == nullptr ? -1 : tasklet->id;
}

int PyTasklet_GetBlockTrap(PyObject* object) {
  TaskletObject* tasklet = AsTasklet(object);
  return tasklet == nullptr ? -1 : tasklet->blockTrap;
}

int PyTasklet_SetBlockTrap(PyObject* object, int value) {
  TaskletObject* tasklet = AsTasklet(object);
  if (tasklet == nullptr) {
    return -1;
  }
  // Stored as given, not reduced to 0 or 1; the Python property reads nonzero as True.
  tasklet->blockTrap = value;
  return 0;
}

int PyTasklet_Setup(PyObject* object, PyObject* args, PyObject* kwargs) {
  TaskletObject* tasklet = AsTasklet(object);
  return tasklet == nullptr ? -1 : TaskletSetup(tasklet, args, kwargs);
}

int PyTasklet_Insert(PyObject* object) {
  TaskletObject* tasklet = AsTasklet(object);
  return tasklet == nullptr ? -1 : TaskletInsert(tasklet);
}

int PyTasklet_Kill(PyObject* object) {
  TaskletObject* tasklet = AsTasklet(object);
  if (tasklet == nullptr) {
    return -1;
  }
  // TaskletRaise steals the type, so the global exception class needs an extra reference for each
  // call.
  return TaskletRaise(tasklet, Py_NewRef(TaskletExitType), nullptr, true);
}

int PyTasklet_Alive(PyObject* object) {
  TaskletObject* tasklet = AsTasklet(object);
  return tasklet == nullptr ? -1 : IsAlive(tasklet);
}

}  // extern "C"
