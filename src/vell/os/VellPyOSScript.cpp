// `vell.pyos` script methods: exit procedures, arguments and environment, the state dump,
// watched directories, the clipboard, thread and process figures, voluntary yielding and the
// run-time bound. Each takes the VellPyOS behind the wrapper and leaves through PyThunkLeave.

#include <Python.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "IVellOS.h"
#include "PlatformProcessMemoryInfo.h"
#include "PlatformThreadStartTime.h"
#include "PyCpp.h"
#include "PyStacklessHost.h"
#include "VellTime.h"
#include "ZorThread.h"
#include "os/Synchro.h"
#include "os/VellOSScriptMethods.h"
#include "os/VellPyOS.h"
#include "os/VellPyOSScriptMethods.h"
#include "python/VellPyCall.h"
#include "python/VellPyErrors.h"

// POSIX leaves the declaration of this variable to the program that uses it.
extern char** environ;

namespace {

VellPyOS* PyOSOf(PyObject* self) {
  return VellSelf<VellPyOS>(self);
}

// Environment text as os.environ decodes it.
PyObject* EnvironmentText(std::string_view text) {
  // This decoding keeps undecodable bytes as surrogate escapes instead of failing, and the
  // explicit length lets callers pass a slice that has no terminator of its own.
  return PyUnicode_DecodeFSDefaultAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// Appends without looking for duplicates, so a callable added twice is listed twice. The parsed
// reference is borrowed; PyList_Append takes the one that keeps the callable alive.
PyObject* PyAddExitProc(PyObject* self, PyObject* args) {
  VellPyOS* pyos = PyOSOf(self);
  PyObject* proc;
  if (!pyos || !PyArg_ParseTuple(args, "O", &proc)) return nullptr;
  if (!PyCallable_Check(proc)) {
    PyErr_SetString(PyExc_ValueError, "Argument must be a callable object");
    return nullptr;
  }
  // The list is made by the first call that needs it, so it is null until then.
  if (!pyos->exitProcedures && !(pyos->exitProcedures = PyList_New(0)))
    return PyThunkLeave(nullptr);
  if (PyList_Append(pyos->exitProcedures, proc) != 0) return PyThunkLeave(nullptr);
  Py_RETURN_NONE;
}

PyObject* PyGetArg(PyObject* self, PyObject* args) {
  if (!PyOSOf(self) || !PyArg_ParseTuple(args, "")) return nullptr;
  // A fresh list for each call, so a script may change what it gets. The Ref frees the half-filled
  // list when an item fails.
  PyCpp::Ref list = PyCpp::Ref::Steal(PyList_New(0));
  if (!list) return PyThunkLeave(nullptr);
  for (const std::wstring& arg : VeOS->GetStartupArgs()) {
    PyCpp::Ref item =
        PyCpp::Ref::Steal(PyUnicode_FromWideChar(arg.data(), static_cast<Py_ssize_t>(arg.size())));
    if (!item || PyList_Append(list.get(), item.get()) != 0) return PyThunkLeave(nullptr);
  }
  // Gives up the Ref's ownership; otherwise its destructor would free the list being returned.
  return list.release();
}

// Every "name=value" entry of the process's environment; entries without '=' are left out.
PyObject* EnvironmentDictionary() {
  PyCpp::Ref dict = PyCpp::Ref::Steal(PyDict_New());
  if (!dict) {
    PyErr_Clear();
    VeOS->LogError(kVellErrorPlain, &VellPyOS::Clsid(), "Couldn't create dictionary.");
    return PyThunkLeave(nullptr);
  }
  // Both the array and its current entry are tested, as the array may be null and ends with a null
  // entry.
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string_view text(*entry);
    // Split at the first '=' only: "A=b=c" gives key "A" and value "b=c". If a name occurs twice,
    // the later entry replaces the earlier one.
    const size_t equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    PyCpp::Ref key = PyCpp::Ref::Steal(EnvironmentText(text.substr(0, equals)));
    PyCpp::Ref value = PyCpp::Ref::Steal(EnvironmentText(text.substr(equals + 1)));
    // Either text may be null after a failed decoding, and must be tested before PyDict_SetItem,
    // which needs real objects.
    if (!key || !value || PyDict_SetItem(dict.get(), key.get(), value.get()) != 0)
      return PyThunkLeave(nullptr);
  }
  return dict.release();
}

PyObject* PyGetEnv(PyObject* self, PyObject* args) {
  PyObject* name = nullptr;
  // The name is optional but must be a str when given. It stays null when omitted, which selects
  // the whole dictionary.
  if (!PyOSOf(self) || !PyArg_ParseTuple(args, "|O!:GetEnv", &PyUnicode_Type, &name))
    return nullptr;
  if (!name) return EnvironmentDictionary();
  std::string text;
  if (!VellSystemText(name, text)) return nullptr;
  const char* value = std::getenv(text.c_str());
  // An unset variable gives an empty string rather than an exception, so a script cannot tell it
  // from one set to nothing.
  return EnvironmentText(value ? value : "");
}

// The current frame as a one-entry traceback, printed to sys.stderr with the process's own
// streams as the sink.
PyObject* PyDumpState(PyObject* self, PyObject* args) {
  VellPyOS* pyos = PyOSOf(self);
  if (!pyos || !PyArg_ParseTuple(args, "")) return nullptr;
  // The sink is swapped for the length of the dump. From here to the restoring lines there must be
  // no early return, or the previous sink would stay displaced and locked; failures are therefore
  // gathered in ok.
  IPythonEvents* previous = PythonEventsGetSink();
  if (previous) previous->Lock();
  PythonEventsSetSink(static_cast<IPythonEvents*>(pyos));
  // Stays false when sys has no stderr, so that case leaves by the failure path.
  bool ok = false;
  if (PyObject* stderrFile = PySys_GetObject("stderr")) {
    ok = PyFile_WriteString("Thread # 0:\n", stderrFile) == 0;
    // Without a Python frame the traceback is skipped and ok stays true, leaving just the heading
    // and the blank lines.
    if (PyFrameObject* frame = PyEval_GetFrame(); ok && frame) {
      // The arguments are those of Python's traceback constructor: next entry, frame, last
      // instruction and line. None as the next entry makes the chain one long.
      PyCpp::Ref traceback = PyCpp::Ref::Steal(
          PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyTraceBack_Type), "OOii", Py_None,
                                frame, PyFrame_GetLasti(frame), PyFrame_GetLineNumber(frame)));
      ok = traceback && PyTraceBack_Print(traceback.get(), stderrFile) == 0;
    }
    // Tested first, so that nothing more is written while an exception from an earlier step is
    // pending.
    ok = ok && PyFile_WriteString("\n\n", stderrFile) == 0;
  }
  PythonEventsSetSink(previous);
  if (previous) previous->Unlock();
  // Looked at only after the previous sink is back in place.
  if (!ok) return PyThunkLeave(nullptr);
  Py_RETURN_NONE;
}

PyObject* PyWrite(PyObject* self, PyObject* args) {
  const char* text;
  // The argument is checked to be a string and then dropped; nothing is written anywhere.
  if (!PyOSOf(self) || !PyArg_ParseTuple(args, "s", &text)) return nullptr;
  Py_RETURN_NONE;
}

PyObject* PySpyDirectory(PyObject* self, PyObject* args) {
  VellPyOS* pyos = PyOSOf(self);
  PyObject *path = nullptr, *callback = nullptr;
  // Both arguments are optional, so Spy may receive null for the callback alone or for both.
  if (!pyos || !PyArg_ParseTuple(args, "|O!O:SpyDirectory", &PyUnicode_Type, &path, &callback))
    return nullptr;
  return PyThunkLeave(pyos->directorySpy.Spy(path, callback));
}

PyObject* PyNextScheduledEvent(PyObject* self, PyObject* args) {
  int32_t ms;
  if (!PyOSOf(self) || !PyArg_ParseTuple(args, "i", &ms)) return nullptr;
  VeOS->ScheduleWakeup(ms);
  Py_RETURN_NONE;
}

// The clipboard lives in vell.win32; these hand the whole argument tuple on.
PyObject* CallWin32(PyObject* self, const char* name, PyObject* args) {
  // Only self is checked here. Count and types of the arguments are left to the function in
  // vell.win32, whose errors reach the script.
  if (!PyOSOf(self)) return nullptr;
  PyCpp::Ref win32 = PyCpp::Ref::Steal(PyImport_ImportModule("vell.win32"));
  // Each step runs only if the one before succeeded, so the exception of the first failure is the
  // one that is passed on.
  PyCpp::Ref function =
      win32 ? PyCpp::Ref::Steal(PyObject_GetAttrString(win32.get(), name)) : PyCpp::Ref();
  return PyThunkLeave(function ? PyObject_Call(function.get(), args, nullptr) : nullptr);
}

PyObject* PyGetClipboardData(PyObject* self, PyObject* args) {
  return CallWin32(self, "GetClipboardData", args);
}

PyObject* PySetClipboardData(PyObject* self, PyObject* args) {
  return CallWin32(self, "SetClipboardData", args);
}

PyObject* PyGetThreadTimes(PyObject* self, PyObject* args) {
  if (!PyOSOf(self) || !PyArg_ParseTuple(args, "")) return nullptr;
  int64_t kernel = 0, user = 0, startedNs = 0, created = 0;
  ZorGetThreadTimes(kernel, user);
  // Nanoseconds become units of 100 ns, counted from the Unix epoch's place on the engine's time
  // scale: a start of 2,000,000,000 ns adds 20,000,000 units. If the start time can't be read,
  // created stays 0.
  if (PlatformCurrentThreadStartTime(startedNs)) created = kVellUnixEpochAsTime + startedNs / 100;
  // Two bracketed groups build a tuple of two lists, names and values matched by position, so both
  // must change together. The three "last" figures are constant zeros. The casts matter because
  // variable arguments are not converted to the width that L reads.
  return PyThunkLeave(Py_BuildValue(
      "[sssssss][LLLLLLL]", "created", "kernel", "user", "lastTime", "lastKernel", "lastUser",
      "cpuFreq", static_cast<long long>(created), static_cast<long long>(kernel),
      static_cast<long long>(user), 0LL, 0LL, 0LL, static_cast<long long>(VeTimer::GetFreq())));
}

PyObject* PyProbeStuff(PyObject* self, PyObject* args) {
  if (!PyOSOf(self) || !PyArg_ParseTuple(args, "")) return nullptr;
  PlatformProcessMemoryInfo m;
  if (!PlatformReadProcessMemoryInfo(m)) {
    VeOS->LogError(kVellErrorSystem, &VellPyOS::Clsid(), "GetProcessMemoryInfo() failed");
    return PyThunkLeave(nullptr);
  }
  // Built once and kept for the life of the process. The O format below takes a new reference for
  // each result, so the static one is never given away.
  static PyObject* s_names =
      Py_BuildValue("(sssssssss)", "pageFaultCount", "peakWorkingSetSize", "workingSetSize",
                    "quotaPeakPagedPoolUsage", "quotaPagedPoolUsage", "quotaPeakNonPagedPoolUsage",
                    "quotaNonPagedPoolUsage", "pagefileUsage", "peakPagefileUsage");
  if (!s_names) return PyThunkLeave(nullptr);
  using ULL = unsigned long long;
  // One k and eight K codes give nine values in the order of the nine names. The four quota
  // figures are fixed at 0. A code and the cast of its argument must agree in width.
  return PyThunkLeave(Py_BuildValue(
      "(O[kKKKKKKKK])", s_names, static_cast<unsigned long>(m.pageFaultCount),
      static_cast<ULL>(m.peakWorkingSetSize), static_cast<ULL>(m.workingSetSize), 0ULL, 0ULL, 0ULL,
      0ULL, static_cast<ULL>(m.pagefileUsage), static_cast<ULL>(m.peakPagefileUsage)));
}

PyObject* PyGetTimeSinceSwitch(PyObject* self, PyObject*) {
  VellPyOS* pyos = PyOSOf(self);
  return pyos ? PyFloat_FromDouble(pyos->SecondsSinceSwitch()) : nullptr;
}

// Gives the frame away once the tasklet has run for its slice since the last switch.
PyObject* PyBeNice(PyObject* self, PyObject* args) {
  VellPyOS* pyos = PyOSOf(self);
  if (!pyos) return nullptr;
  // The default is loaded before parsing, because an omitted optional argument leaves the variable
  // untouched.
  double sliceMs = pyos->beNiceSlice;
  if (!PyArg_ParseTuple(args, "|d", &sliceMs)) return nullptr;
  // The slice is in milliseconds and the elapsed time in seconds: 15 becomes 0.015.
  const float slice = static_cast<float>(sliceMs) * 0.001f;
  // Where blocking is not allowed the call does nothing, however long the tasklet has run.
  if (!pyos->CanBlock()) Py_RETURN_NONE;
  // Only a strictly smaller time returns early, so a slice of 0 yields on each call that may
  // block.
  if (pyos->SecondsSinceSwitch() < static_cast<double>(slice)) Py_RETURN_NONE;
  // The wakeup has to be asked for before yielding, as anything after the yield waits until this
  // tasklet is resumed.
  VeOS->ScheduleWakeup(0);
  return PyThunkLeave(SynchroYield(pyos->synchro));
}

PyObject* PyGetMaxRunTime(PyObject* self, PyObject* args) {
  VellPyOS* pyos = PyOSOf(self);
  if (!pyos || !PyArg_ParseTuple(args, ":GetMaxRunTime")) return nullptr;
  // Reads the same field that PySetMaxRunTime writes, so a script sees its value as rounded to a
  // float.
  return PyFloat_FromDouble(pyos->m_runner.maximumRunTime);
}

PyObject* PySetMaxRunTime(PyObject* self, PyObject* args) {
  VellPyOS* pyos = PyOSOf(self);
  PyObject* value;
  if (!pyos || !PyArg_ParseTuple(args, "O:GetMaxRunTime", &value)) return nullptr;
  // The parser's own float conversion would not name the method in its type error.
  const double seconds = PyFloat_AsDouble(value);
  // -1.0 is both the error mark and a possible argument, so only a pending exception tells them
  // apart.
  if (seconds == -1.0 && PyErr_Occurred()) {
    // Other errors pass through unchanged, such as the OverflowError for an integer too large for
    // a double.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return nullptr;
    PyErr_Format(PyExc_TypeError, "GetMaxRunTime() argument 1 must be float, not %.50s",
                 Py_TYPE(value)->tp_name);
    return nullptr;
  }
  // Stored without a range check, so zero and negative values are kept as given. Narrowing makes
  // 0.1 read back as about 0.100000001.
  pyos->m_runner.maximumRunTime = static_cast<float>(seconds);
  Py_RETURN_NONE;
}

}  // namespace

void VellPyOSAddExitAndEnvironmentMethods(Ve::ClassBuilder<VellPyOS>& c) {
  c.Method("AddExitProc", PyAddExitProc,
           "Add exit procedure\n:param proc: function that is called before the process "
           "terminates\n:type proc: ()->None\n:rtype: None");
  c.Method("GetArg", PyGetArg, "Returns list of command line arguments.\n:rtype: list[unicode]");
  c.Method("GetEnv", PyGetEnv,
           "Returns dictionary of environment variables.\n:param name: optional environment "
           "variable name; if passed the function returns its value, otherwise returns all "
           "variables\n:type name: basestring\n:rtype: unicode | dict[basestring, basestring]");
  c.Method("DumpState", PyDumpState, "Dumps state, or something.\n:rtype: None");
  // Lower case because Python's file protocol looks for "write", which lets the object stand in
  // for an output stream.
  c.Method("write", PyWrite, "For file io redirection\n:param s:\n:type s: str\n:rtype: None");
}

void VellPyOSAddSystemMethods(Ve::ClassBuilder<VellPyOS>& c) {
  c.Method("SpyDirectory", PySpyDirectory,
           "SpyDirectory\n:param path: directory path\n:type path: basestring\n:param callback: "
           "function to call on directory changes\n:type callback: ()->None\n:rtype: None");
  c.Method("NextScheduledEvent", PyNextScheduledEvent,
           "NextScheduledEvent\n:param ms: milliseconds\n:type ms: int\n:rtype: None");
  c.Method("GetClipboardData", PyGetClipboardData,
           "GetClipboardData\n:param dataFormat:\n:type dataFormat: Optional[int]\n:rtype: str");
  c.Method("SetClipboardData", PySetClipboardData,
           "SetClipboardData\n:param data:\n:type data: basestring\n:param dataFormat:\n:type "
           "dataFormat: Optional[int]\n:rtype: None");
  c.Method("GetThreadTimes", PyGetThreadTimes, "GetThreadTimes\n:rtype: (list[str], list[long])");
  c.Method("ProbeStuff", PyProbeStuff,
           "ProbeStuff\n:rtype: ((str, str, str, str, str, str, str, str, str), list)");
  c.Method("GetTimeSinceSwitch", PyGetTimeSinceSwitch,
           "time since last tasklet switch\n:rtype: float");
  c.Method("BeNice", PyBeNice,
           "BeNice\n:param timeslice:\n:type timeslice: Optional[float]\n:rtype: None");
}

void VellPyOSAddRunTimeMethods(Ve::ClassBuilder<VellPyOS>& c) {
  c.Method("GetMaxRunTime", PyGetMaxRunTime, "Get maximum watchdog runtime\n:rtype: float");
  c.Method("SetMaxRunTime", PySetMaxRunTime,
           "Set maximum watchdog runtime\n:param time:\n:type time: float\n:rtype: None");
}
