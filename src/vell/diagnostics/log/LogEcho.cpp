// The log echo to Python: the main thread's messages handed to a script's function, and the
// `pyos` methods that install it.
#include <Python.h>

#include <atomic>

#include "IVellPyOS.h"
#include "LogBackendSupport.h"
#include "VellLogChannel.h"
#include "ZorLog.h"
#include "diagnostics/TaskletZones.h"
#include "python/VellModuleRegistry.h"
#include "python/VellPyErrors.h"

namespace {

// Passes log messages to a function chosen by a script. SetLogEchoCallback stores the function and
// registers LogToPython as a log listener; for each message LogToPython checks the shared state,
// takes the interpreter lock and lets CallEchoFunction make the call. The first call that fails
// sets s_disabled, which silences the echo until a function is set again.
constexpr char kEchoFailed[] =
    "Error while calling Python logging callback function. Disabling logging in Python!";
constexpr char kTwoArguments[] = "Function accepts two arguments (threshold, callable)";
constexpr char kNotCallable[] = "Argument must be None or callable";

// Main thread only, under the interpreter lock.
PyObject* s_function = nullptr;
int s_threshold = 0;
std::atomic<bool> s_disabled{false};
bool s_inEcho = false;  // what the function logs itself is not echoed

PyObject* Text(const char* text) {
  // Bytes that are not valid UTF-8 become replacement characters, so a malformed message does not
  // make the echo fail.
  return PyUnicode_DecodeUTF8(text ? text : "", static_cast<Py_ssize_t>(strlen(text ? text : "")),
                              "replace");
}

// Calls the echo function with the interpreter lock held; the caller's error stays its own.
void CallEchoFunction(ZorLogChannel_t& channel, ZOR::LogType type, const char* text) {
  // A message may be logged while a Python exception is pending; the call below must neither run
  // with it set nor lose it.
  const VellPyErrorKeeper callersError;
  PyObject* function = s_function;
  Py_INCREF(function);  // the function may replace itself while it runs
  s_inEcho = true;
  PyObject* result =
      PyObject_CallFunction(function, "iNNN", static_cast<int>(type), Text(channel.facility),
                            Text(channel.object), Text(text));
  s_inEcho = false;
  Py_DECREF(function);
  if (result) {
    Py_DECREF(result);
  } else {
    PyErr_Clear();
    // The exchange lets only the first failure report itself. The flag is already set when the
    // error is logged, so that message is not echoed back into the failing function, although
    // s_inEcho is false again.
    if (!s_disabled.exchange(true))
      ZOR::LogFuncChannel(ZorGetDefaultLogChannel(), ZOR::LOGTYPE_ERR, 0, "%s", kEchoFailed);
  }
}

void LogToPython(ZorLogChannel_t& channel, ZOR::LogType type, uint32_t, const char* text) {
  tmTaskletZone zone(2, "LogToPython");
  if (!s_function || s_function == Py_None || s_disabled.load() || s_inEcho) return;
  if (!Py_IsInitialized() || _Py_IsFinalizing()) return;  // no interpreter to call into
  PyGILState_STATE state = PyGILState_Ensure();
  CallEchoFunction(channel, type, text);
  PyGILState_Release(state);
}

PyObject* SetLogEchoFunction(PyObject*, PyObject* args) {
  int threshold = 0;
  PyObject* function = nullptr;
  if (!PyArg_ParseTuple(args, "iO", &threshold, &function)) {
    // Replaces the parser's own error with one fixed text for wrong counts and wrong types.
    PyErr_SetString(PyExc_TypeError, kTwoArguments);
    return PyThunkLeave(nullptr);
  }
  if (function != Py_None && !PyCallable_Check(function)) {
    PyErr_SetString(PyExc_TypeError, kNotCallable);
    return PyThunkLeave(nullptr);
  }
  SetLogEchoCallback(threshold, function);
  Py_INCREF(Py_None);
  return PyThunkLeave(Py_None);
}

PyObject* GetLogEchoFunction(PyObject*, PyObject*) {
  // Reports the clamped threshold: after setting 7 this returns 3.
  return PyThunkLeave(Py_BuildValue("(iO)", s_threshold, s_function ? s_function : Py_None));
}

PyMethodDef s_methods[] = {
    {"SetLogEchoFunction", &SetLogEchoFunction, METH_VARARGS,
     "Sets the function that receives the main thread's log messages\n:param threshold: lowest "
     "log type passed on\n:param function: callable(type, facility, object, text) or None"},
    {"GetLogEchoFunction", &GetLogEchoFunction, METH_NOARGS,
     "Returns the echo threshold and function\n:rtype: (int, callable | None)"},
    {nullptr, nullptr, 0, nullptr},
};

VellRegisterInterfaceMethods s_registration(s_methods, &IVellPyOS::IID());

}  // namespace

void SetLogEchoCallback(int threshold, PyObject* function) {
  // The old registration goes first, under the condition that made it, so at most one remains and
  // the new threshold applies.
  if (s_function && s_function != Py_None) ZOR::UnregisterLogListener(&LogToPython);
  Py_XINCREF(function);
  // Takes over the reference added above and releases the old function only after the new one is
  // stored, so code run by that release finds a valid pointer.
  Py_XSETREF(s_function, function);
  s_threshold = ClampLogThreshold(threshold);
  s_disabled.store(false);
  // None is stored but not registered, so with no function set the log core has no echo listener
  // to call.
  if (s_function && s_function != Py_None)
    ZOR::RegisterLogListener(&LogToPython, static_cast<uint32_t>(s_threshold), false, 1);
}
