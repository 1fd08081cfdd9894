// Native code reaching Python: script handlers of an object's deco run now or in a new
// tasklet, named events to the three script callbacks, and plain calls; all under a block trap.
#include <Python.h>

#include <cstring>
#include <string_view>

#include "ITaskletTimer.h"
#include "IVellOS.h"
#include "PyCpp.h"
#include "VellObjectHeader.h"
#include "ZorLog.h"
#include "os/VellPyOS.h"
#include "python/VellDecoHooks.h"
#include "python/VellPythonObject.h"

namespace {

// Log channel for the warnings about unset script callbacks in DispatchEvent.
ZorLogChannel_t s_pythonLogs("vell", "Python Logs");

// Where DispatchEvent sends a name, by its prefix; the last row takes every other name.
struct DispatchRoute {
  std::string_view prefix;
  // A pointer to member, so one constant table serves whichever VellPyOS does the dispatching.
  VellScriptCallback VellPyOS::*callback;
  const char* unsetWarning;
};

// Rows are tried from the top and the first matching prefix wins: "DoJump" reaches sendEvent,
// "ProcessTick" chainEvent, "OnJump" scatterEvent. The search in DispatchEvent has no bound of its
// own; it stops because the empty prefix matches every text. That row must stay, and stay last.
const DispatchRoute kDispatchRoutes[] = {
    {"Do", &VellPyOS::sendEvent, "PyOS.sendEvent has not been set"},
    {"Process", &VellPyOS::chainEvent, "PyOS.chainEvent has not been set"},
    {"", &VellPyOS::scatterEvent, "PyOS.scatterEvent has not been set"},
};

// The argument tuple of a call: built from a non-empty format (one value that is not a tuple
// is the one argument), else empty.
PyObject* BuildArguments(const char* format, va_list args) {
  if (!format || !*format) return PyTuple_New(0);
  // Format "i" with 5 builds a bare 5, which is wrapped to (5,); "ii" with 1 and 2 already builds
  // (1, 2) and is returned as it is. So format "O" with a tuple spreads that tuple over the
  // parameters. Null means a Python error is set.
  PyObject* built = Py_VaBuildValue(format, args);
  if (!built || PyTuple_Check(built)) return built;
  PyObject* tuple = PyTuple_Pack(1, built);
  // PyTuple_Pack took its own reference, so the one from Py_VaBuildValue goes here, also when
  // packing failed.
  Py_DECREF(built);
  return tuple;
}

}  // namespace

// Returns a new reference, or null with the Python error still set for the caller to deal with.
// Null args means a call without arguments.
PyObject* VellPyOS::CallWithBlockTrap(PyObject* callable, PyObject* args, PyObject* context) {
  ScopedBlockTrap trap;
  auto call = [&] {
    return args ? PyObject_Call(callable, args, nullptr) : PyObject_CallNoArgs(callable);
  };
  if (!context) return call();
  // The timer must outlive the call it measures, hence a second return inside its scope rather
  // than a shared one.
  VellTimerContext timed(context);
  return call();
}

PyObject* VellPyOS::CallPython(PyObject* callable, const char* method, const char* context,
                               const char* format, ...) {
  va_list list;
  va_start(list, format);
  PyCpp::Ref args = PyCpp::Ref::Steal(BuildArguments(format, list));
  va_end(list);
  if (!args) return nullptr;
  ScopedBlockTrap trap;
  auto call = [&]() -> PyObject* {
    // Without a method name the object itself is called; otherwise the attribute is fetched first,
    // and a failed lookup returns null with its error set.
    if (!method || !*method) return PyObject_Call(callable, args.get(), nullptr);
    PyCpp::Ref bound = PyCpp::Ref::Steal(PyObject_GetAttrString(callable, method));
    return bound ? PyObject_Call(bound.get(), args.get(), nullptr) : nullptr;
  };
  if (!context) return call();
  VellTimerContext timed(context);
  return call();
}

// False means that the callback raised or the name could not be decoded. An unset callback only
// logs its warning and still counts as true.
bool VellPyOS::DispatchEvent(const char* name, PyObject* args) {
  ScopedBlockTrap trap;
  const std::string_view text = name ? name : "";
  const DispatchRoute* route = &kDispatchRoutes[0];
  while (!text.starts_with(route->prefix)) ++route;
  const VellScriptCallback& callback = this->*(route->callback);
  if (!callback) {
    ZOR::LogFuncChannel(s_pythonLogs, ZOR::LOGTYPE_WARN, 0, "%s", route->unsetWarning);
    return true;
  }
  PyCpp::Ref nameObject = PyCpp::Ref::Steal(PyUnicode_FromString(text.data()));
  // The tuple is handed over as one argument, not unpacked: callback(name, args). A null args ends
  // the argument list early, so the callback then gets the name alone.
  PyCpp::Ref result = nameObject ? PyCpp::Ref::Steal(PyObject_CallFunctionObjArgs(
                                       callback.Get(), nameObject.get(), args, nullptr))
                                 : PyCpp::Ref();
  if (result) return true;
  PyErr_Clear();
  return false;
}

bool VellPyOS::SendEvent(IRoot* object, const char* context, const char* eventName,
                         PyObject** result, const char* format, ...) {
  va_list list;
  va_start(list, format);
  const bool sent = SendOrPostEvent(object, context, eventName, result, format, list, false);
  va_end(list);
  return sent;
}

bool VellPyOS::PostEvent(IRoot* object, const char* context, const char* eventName,
                         const char* format, ...) {
  va_list list;
  va_start(list, format);
  // No result slot is passed, because the handler's value does not exist yet when this returns.
  const bool posted = SendOrPostEvent(object, context, eventName, nullptr, format, list, true);
  va_end(list);
  return posted;
}

bool VellPyOS::SendOrPostEvent(IRoot* object, const char* context, const char* eventName,
                               PyObject** result, const char* format, va_list list, bool post) {
  const std::string_view prefix = post ? "On" : "Do";
  if (!eventName || !std::string_view(eventName).starts_with(prefix)) {
    VeOS->LogError(kVellErrorPlain, &Clsid(),
                   "In SendEvent/PostEvent, event name has incorrect prefix: %s",
                   eventName ? eventName : "(null)");
    return false;
  }
  // Cleared before the lookups, so that the caller reads null when no handler is found or the call
  // fails.
  if (result) *result = nullptr;
  void** header = object ? VellGetObjectHeader(object) : nullptr;
  if (!header || !header[0]) return true;  // no deco: no handler
  PyCpp::Ref wrapper = PyCpp::Ref::Steal(VellWrapObjectForPython(object));
  if (!wrapper) return false;
  bool handled = false;
  PyCpp::Ref handler =
      PyCpp::Ref::Steal(VellDecoGetAttr(header[0], wrapper.get(), eventName, &handled));
  // An error raised by the lookup is dropped too and treated as an event without a handler, which
  // is a success.
  if (!handled || !handler) {
    PyErr_Clear();
    return true;
  }
  // Built only once a handler is known, so events nobody handles cost no argument objects.
  PyCpp::Ref args = PyCpp::Ref::Steal(BuildArguments(format, list));
  if (!args) {
    PyError(nullptr);
    return false;
  }
  PyCpp::Ref contextName = PyCpp::Ref::Steal(PyUnicode_FromString(context ? context : ""));
  if (!contextName) {
    PyError(nullptr);
    return false;
  }
  if (post) {
    // MakeTasklet takes Py_None for the keywords as none given.
    PyCpp::Ref tasklet =
        PyCpp::Ref::Steal(MakeTasklet(handler.get(), args.get(), Py_None, contextName.get()));
    if (!tasklet) {
      PyError(nullptr);
      return false;
    }
    return true;
  }
  PyObject* value = CallWithBlockTrap(handler.get(), args.get(), contextName.get());
  if (!value) {
    PyError(nullptr);
    return false;
  }
  // The call's new reference passes to the caller if a slot was given; otherwise it has to be
  // released here.
  if (result)
    *result = value;
  else
    Py_DECREF(value);
  return true;
}
