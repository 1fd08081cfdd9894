// Tasklets on the Python side: the accounting of every switch, tasklets made through the script
// package's class with a context name, and the process performance sample.
#include <Python.h>
#include <frameobject.h>

#include <cinttypes>
#include <cstdio>
#include <string>

#include "IVellOS.h"
#include "PlatformMemory.h"
#include "PyCpp.h"
#include "PyStacklessHost.h"
#include "ZORMemory.h"
#include "ZorThread.h"
#include "os/Synchro.h"
#include "os/VellClock.h"
#include "os/VellPyOS.h"
#include "os/VellPythonAllocators.h"
#include "python/VellPyErrors.h"

namespace {

const char* TypeName(PyObject* object) {
  return object ? Py_TYPE(object)->tp_name : "no";
}

// Callable instances of script classes (their __call__ is Python code) stand where the old
// instances stood.
bool IsScriptInstance(PyObject* object) {
  if (PyType_Check(object)) return false;
  PyCpp::Ref call = PyCpp::Ref::Steal(
      PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(object)), "__call__"));
  if (!call) PyErr_Clear();
  return call && PyFunction_Check(call.get());
}

// The last tasklet type found to define neither accounting attribute, by its version tag
// (a changed type gets a new one): the two type lookups of a switch then go.
struct PlainTaskletType {
  PyTypeObject* type = nullptr;
  unsigned int version = 0;
};
PlainTaskletType s_plainTaskletType;

bool HasPlainAttributes(PyTypeObject* type, PyObject* runTimeName, PyObject* contextName) {
  PlainTaskletType& known = s_plainTaskletType;
  const bool tagged = PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG);
  if (tagged && known.type == type && known.version == type->tp_version_tag) return true;
  if (_PyType_Lookup(type, runTimeName) || _PyType_Lookup(type, contextName)) return false;
  // The lookups give the type a version tag when it can have one.
  if (PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG)) known = {type, type->tp_version_tag};
  return true;
}

}  // namespace

// The two attributes of a switched-out tasklet. The instance dictionary is written directly when
// the attributes are plain entries of it (the common case, on every switch); anything else goes
// through the attribute protocol. Failures are cleared and leave the attribute as it was.
void VellPyOS::StoreSwitchedOut(PyObject* tasklet, PyObject* context, double elapsed) {
  PyObject** dictSlot = _PyObject_GetDictPtr(tasklet);
  PyObject* dict = dictSlot ? *dictSlot : nullptr;
  PyObject* runTime = dict ? PyDict_GetItemWithError(dict, m_runTimeAttribute) : nullptr;
  if (runTime && PyFloat_CheckExact(runTime) &&
      HasPlainAttributes(Py_TYPE(tasklet), m_runTimeAttribute, m_contextAttribute)) {
    // Every switch passes here: the stores are skipped where nobody could tell them apart
    // (the context already there; a run time float that only the dictionary holds, which is
    // raised where it stands instead of replaced by a new one).
    PyObject* stored = PyDict_GetItemWithError(dict, m_contextAttribute);
    if (stored != context && PyDict_SetItem(dict, m_contextAttribute, context) != 0) {
      PyErr_Clear();
      return;
    }
    if (Py_REFCNT(runTime) == 1) {
      reinterpret_cast<PyFloatObject*>(runTime)->ob_fval += elapsed;
      return;
    }
    PyCpp::Ref after = PyCpp::Ref::Steal(PyFloat_FromDouble(PyFloat_AS_DOUBLE(runTime) + elapsed));
    if (!after || PyDict_SetItem(dict, m_runTimeAttribute, after.get()) != 0) PyErr_Clear();
    return;
  }
  PyErr_Clear();
  if (PyObject_SetAttr(tasklet, m_contextAttribute, context) != 0) PyErr_Clear();
  PyCpp::Ref before = PyCpp::Ref::Steal(PyObject_GetAttr(tasklet, m_runTimeAttribute));
  const double value = before ? PyFloat_AsDouble(before.get()) : -1.0;
  PyCpp::Ref after = before && !PyErr_Occurred()
                         ? PyCpp::Ref::Steal(PyFloat_FromDouble(value + elapsed))
                         : PyCpp::Ref();
  if (!after || PyObject_SetAttr(tasklet, m_runTimeAttribute, after.get()) != 0) PyErr_Clear();
}

void VellPyOS::OnTaskletSwitch(PyObject* previous, PyObject* next) {
  const int64_t now = TaskletTimer::Now();
  const double elapsed = static_cast<double>(now - m_lastSwitchStamp) * m_stampPeriod;
  m_lastSwitchStamp = now;
  const VellPyErrorKeeper pending;

  PyObject* left = taskletTimer.SwitchAt(next ? PyTasklet_GetId(next) : 0, now);
  if (!left) left = Py_NewRef(Py_None);
  if (previous && !PyTasklet_IsMain(previous)) StoreSwitchedOut(previous, left, elapsed);
  Py_XDECREF(left);

  // Counted once: a hook added meanwhile runs from the next switch; the length is checked
  // again before each call in case the list shrank.
  if (contextHooks && PyList_Check(contextHooks)) {
    const Py_ssize_t count = PyList_GET_SIZE(contextHooks);
    for (Py_ssize_t i = 0; i < count && i < PyList_GET_SIZE(contextHooks); ++i) {
      PyCpp::Ref hook = PyCpp::Ref::Borrow(PyList_GET_ITEM(contextHooks, i));
      PyObject* result = PyObject_CallFunctionObjArgs(hook.get(), previous ? previous : Py_None,
                                                      next ? next : Py_None, nullptr);
      Py_XDECREF(PyError(result));
    }
  }
}

PyObject* VellPyOS::FormatTaskletOrigin(PyObject* callable, const char* file, int32_t line,
                                        const char* name) {
  if (!callable) return PyUnicode_FromFormat("Unbound tasklet from %s(%d)", file, line);
  if (PyCFunction_Check(callable)) {
    PyObject* self = PyCFunction_GET_SELF(callable);
    return PyUnicode_FromFormat("<b>%s()</b> native built-in function of %s type from %s(%d)",
                                reinterpret_cast<PyCFunctionObject*>(callable)->m_ml->ml_name,
                                self && !PyModule_Check(self) ? TypeName(self) : "no", file, line);
  }
  if (PyMethod_Check(callable))
    return FormatTaskletOrigin(PyMethod_GET_FUNCTION(callable), file, line, name);
  if (PyFunction_Check(callable)) {
    PyCodeObject* code = reinterpret_cast<PyCodeObject*>(PyFunction_GET_CODE(callable));
    const char* own = PyUnicode_AsUTF8(reinterpret_cast<PyFunctionObject*>(callable)->func_name);
    const char* codeFile = PyUnicode_AsUTF8(code->co_filename);
    if (!own || !codeFile) return nullptr;
    return PyUnicode_FromFormat("<b>%s()</b> in %s(%d) from %s(%d)", name ? name : own, codeFile,
                                code->co_firstlineno, file, line);
  }
  if (IsScriptInstance(callable)) {
    PyCpp::Ref func = PyCpp::Ref::Steal(PyObject_GetAttrString(callable, "__func__"));
    if (func) return PyObject_Str(func.get());
    PyErr_Clear();
    PyCpp::Ref klass = PyCpp::Ref::Steal(
        PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(callable)), "__name__"));
    const char* className =
        klass && PyUnicode_Check(klass.get()) ? PyUnicode_AsUTF8(klass.get()) : nullptr;
    PyErr_Clear();
    return PyUnicode_FromFormat("<b>?.%s()</b> from %s(%d)", className ? className : "?", file,
                                line);
  }
  char address[32];
  std::snprintf(address, sizeof address, "0x%016" PRIxPTR, reinterpret_cast<uintptr_t>(callable));
  return PyUnicode_FromFormat("<b>%s</b> of %s type from %s(%d)", address, TypeName(callable), file,
                              line);
}

PyObject* VellPyOS::MakeTasklet(PyObject* callable, PyObject* args, PyObject* kwargs,
                                PyObject* contextName) {
  if (!m_taskletClass) {
    PyCpp::Ref vellpy = PyCpp::Ref::Steal(PyImport_ImportModule("vellpy"));
    if (!vellpy) return nullptr;
    m_taskletClass = PyObject_GetAttrString(vellpy.get(), "TaskletExt");
    if (!m_taskletClass) return nullptr;
  }
  PyObject* tasklet =
      callable ? PyObject_CallFunctionObjArgs(m_taskletClass, contextName, callable, nullptr)
               : PyObject_CallFunctionObjArgs(m_taskletClass, contextName, nullptr);
  if (!tasklet) return nullptr;
  if (args && callable &&
      PyTasklet_Setup(tasklet, args, kwargs && kwargs != Py_None ? kwargs : nullptr) != 0) {
    Py_DECREF(tasklet);
    return nullptr;
  }
  return tasklet;
}

PyObject* VellPyOS::CreateTasklet(PyObject* first, PyObject* args, PyObject* kwargs) {
  VellTimerContext context("PyOS::Create Tasklet");
  if (first && PyUnicode_Check(first)) return MakeTasklet(nullptr, nullptr, nullptr, first);
  // Without a Python frame the caller is native code.
  PyFrameObject* frame = PyEval_GetFrame();
  PyCpp::Ref code =
      frame ? PyCpp::Ref::Steal(reinterpret_cast<PyObject*>(PyFrame_GetCode(frame))) : PyCpp::Ref();
  const char* file =
      code ? PyUnicode_AsUTF8(reinterpret_cast<PyCodeObject*>(code.get())->co_filename) : "CFrame";
  if (!file) return nullptr;
  const int32_t line = frame ? PyFrame_GetLineNumber(frame) : 0;
  PyCpp::Ref origin = PyCpp::Ref::Steal(FormatTaskletOrigin(first, file, line, nullptr));
  PyCpp::Ref name = origin
                        ? PyCpp::Ref::Steal(PyUnicode_FromFormat("AutoContext::%U", origin.get()))
                        : PyCpp::Ref();
  if (!name) return nullptr;
  return MakeTasklet(first, args, kwargs, name.get());
}

void VellPyOS::TakePerformanceSample() {
  // Without a sample list the time is not looked at: no clock read in the idle frame.
  if (!cpuUsage) return;
  const int64_t now = VellClockSourcesInUse().systemTime();
  if (performanceUpdateFrequency < 0) return;  // widened with its sign: never due
  if (static_cast<uint64_t>(now - m_lastSampleTime) <
      static_cast<uint64_t>(static_cast<int64_t>(performanceUpdateFrequency)))
    return;
  m_lastSampleTime = now;

  int64_t threadKernel = 0, threadUser = 0, processKernel = 0, processUser = 0;
  ZorGetThreadTimes(threadKernel, threadUser);
  ZorGetProcessTimes(processKernel, processUser);
  uint64_t workingSet = 0, pagefile = 0, faults = 0;
  if (ZorGetProcessMemoryInfo(workingSet, pagefile))
    faults = PlatformPageFaultCount();
  else
    workingSet = pagefile = 0;
  int32_t yielders = 0, sleepers = 0;
  SynchroLatestRecord(synchro, yielders, sleepers);
  int32_t before = 0, after = 0;
  float lastRun = 0.0f, maximum = 0.0f;
  m_runner.GetLoadFigures(&before, &after, &lastRun, &maximum);

  PyCpp::Ref sys = PyCpp::Ref::Steal(PyImport_ImportModule("sys"));
  PyCpp::Ref malloced =
      sys ? PyCpp::Ref::Steal(PyObject_CallMethod(sys.get(), "getpymalloced", nullptr))
          : PyCpp::Ref();
  if (!malloced) {
    PyFlushError("PyOS::Pump::Perf:");
  } else {
    const double fps = VeOS->GetClockState()->fps;
    PyCpp::Ref sample = PyCpp::Ref::Steal(
        Py_BuildValue("L(LLLL)(NONIN)(fiiifi)", static_cast<long long>(now),
                      static_cast<long long>(threadKernel + threadUser - m_lastThreadCpu),
                      static_cast<long long>(processKernel + processUser - m_lastProcessCpu),
                      static_cast<long long>(threadKernel - m_lastThreadKernel),
                      static_cast<long long>(processKernel - m_lastProcessKernel),
                      PyLong_FromUnsignedLongLong(pagefile), malloced.get(),
                      PyLong_FromUnsignedLongLong(workingSet), static_cast<unsigned int>(faults),
                      PyLong_FromUnsignedLongLong(ZORMallocUsage() + VellPythonBlockBytes()),
                      static_cast<float>(fps), before, yielders, sleepers, lastRun, after));
    if (!sample || PyList_Append(cpuUsage, sample.get()) != 0) PyFlushError("PyOS::Pump::Perf:");
  }
  m_lastThreadCpu = threadKernel + threadUser;
  m_lastThreadKernel = threadKernel;
  m_lastProcessCpu = processKernel + processUser;
  m_lastProcessKernel = processKernel;
}
