// The Python object builder.
#include "resources/VellObjectBuilderPython.h"

#include <utility>

#include "diagnostics/TaskletZones.h"
#include "python/VellModuleRegistry.h"
#include "python/VellPyCall.h"
#include "python/VellScriptCallback.h"

namespace {

// The argument-parsing format of each setter, which names the method in its errors.
constexpr const char* kSetterFormats[VellObjectBuilderPython::HandlerCount] = {
    "O:SetCreateMethod", "O:SetDestroyHandler", "O:SetSelectedHandler"};

// Which is a template argument, so each setter is a separate plain function that can be registered
// as a method, and the format text and the slot always share one index.
template <VellObjectBuilderPython::Handler Which>
PyObject* PySetHandler(PyObject* self, PyObject* args) {
  auto* builder = VellSelf<VellObjectBuilderPython>(self);
  if (!builder) return nullptr;
  PyObject* handler = nullptr;
  // The O format lends its reference: handler is not owned here until the Py_INCREF below.
  if (!PyArg_ParseTuple(args, kSetterFormats[Which], &handler)) return nullptr;
  // None is not callable, so a script can replace a handler through here but not remove it.
  if (!PyCallable_Check(handler)) {
    PyErr_SetString(PyExc_TypeError, "parameter must be callable");
    return nullptr;
  }
  Py_INCREF(handler);
  // The new handler is in its slot before the old one is released. Releasing the last reference
  // can run Python code, and if that code comes back to this builder it must find a live handler
  // there.
  Py_XDECREF(std::exchange(builder->handlers[Which], handler));
  Py_RETURN_NONE;
}

}  // namespace

VELL_DEFINE_CLASS(VellObjectBuilderPython, "vell", "VellObjectBuilderPython",
                  "Proxy object builder that calls a python method to construct the object.") {
  using C = VellObjectBuilderPython;
  c.Interface<IVellObjectBuilder>();
  c.Method("SetCreateMethod", &PySetHandler<C::Create>,
           "Sets the method to invoke when the builder needs to create an object.\n"
           ":param createMethod: a method which has the signature (marker, proxy) where\n"
           "           marker - the unique marker of the object that must be created\n"
           "           proxy - pointer back to the caller; beware circular dependencies!\n"
           ":type createMethod: (int, IRoot)->IRoot\n:rtype: None");
  c.Method("SetDestroyHandler", &PySetHandler<C::Destroy>,
           "Sets the event handler that's invoked when the proxy is about to destroy its object.\n"
           ":param destroyHandler: a method which has the signature (marker, proxy) where\n"
           "           marker - the unique marker of the object that must be created\n"
           "           proxy - pointer back to the caller; beware circular dependencies!\n"
           ":type destroyHandler: (int, IRoot)->None\n:rtype: None");
  c.Method("SetSelectedHandler", &PySetHandler<C::Selected>,
           "Sets the event handler that's invoked when the proxy is becoming the active LOD.\n"
           ":param selectedHandler: a method which has the signature (marker, proxy) where\n"
           "           marker - the unique marker of the object that must be created\n"
           "           proxy - pointer back to the caller; beware circular dependencies!\n"
           ":type selectedHandler: (int, IRoot)->None\n:rtype: None");
}

namespace {
using VellObjectBuilderPythonObject = RootRefLockWR<VellObjectBuilderPython>;
VellRegisterClass s_registration(VELL_CLASS_REGISTRATION(VellObjectBuilderPythonObject, 0));
}  // namespace

VellObjectBuilderPython::~VellObjectBuilderPython() {
  // Py_CLEAR empties the slot before it drops the reference and skips slots that were never set.
  for (PyObject*& handler : handlers) Py_CLEAR(handler);
}

PyObject* VellObjectBuilderPython::CallHandler(Handler which, int32_t marker, IRoot* requester) {
  // Held for the call: the handler may replace itself through its setter.
  PyObject* handler = handlers[which];
  // Leaves no exception of its own, which is how CallNotifyHandler tells a missing handler from
  // one that raised.
  if (!handler || handler == Py_None) return nullptr;
  Py_INCREF(handler);
  // The N format gives the wrapper's reference to the argument tuple, so it is not released here.
  // The two letters make two arguments, (marker, proxy).
  PyObject* result = PyObject_CallFunction(handler, "iN", static_cast<int>(marker),
                                           VellWrapObjectForPython(requester));
  Py_DECREF(handler);
  return result;
}

IRoot* VellObjectBuilderPython::CreateObjectWithYield(int32_t marker, IRoot* requester) {
  tmTaskletZone zone(2, "VellObjectBuilderPython::CreateObjectWithYield");
  PyObject* result = CallHandler(Create, marker, requester);
  if (!result) return nullptr;
  IRoot* made = VellUnwrapObjectFromPython(result);
  // The lock comes before the Python result is released, since that result may be the only thing
  // keeping the object alive. The caller receives this lock and has to give it back.
  if (made) made->Lock();
  Py_DECREF(result);
  return made;
}

// A handler's return value is dropped unread. A null result is reported only when an exception is
// set, so a builder without this handler stays silent.
void VellObjectBuilderPython::CallNotifyHandler(Handler which, int32_t marker, IRoot* requester) {
  PyObject* result = CallHandler(which, marker, requester);
  if (result) {
    Py_DECREF(result);
  } else if (PyErr_Occurred()) {
    VellScriptCallbackStatus(VellScriptCallbackStatus::Exception).ReportException();
  }
}

void VellObjectBuilderPython::NotifyDestroy(int32_t marker, IRoot* requester) {
  CallNotifyHandler(Destroy, marker, requester);
}

void VellObjectBuilderPython::NotifySelected(int32_t marker, IRoot* requester) {
  CallNotifyHandler(Selected, marker, requester);
}
