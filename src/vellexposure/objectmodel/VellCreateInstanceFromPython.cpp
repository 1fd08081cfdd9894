// The Python constructor of every exposed class: create natively, wrap, run __init__.
#include <Python.h>

#include "PyObjectPtr.h"
#include "VellClass.h"
#include "VellClasses.h"
#include "VellSmartPtr.h"
#include "ZorAssert.h"
#include "python/VellPythonObject.h"

// Finds the class registration for the clsid, has its factory build the native object, gets a
// Python wrapper from the binding's wrapObject hook and calls the wrapper's own __init__ with the
// positional arguments. The caller receives a new reference to the wrapper. A factory that fails
// gives None rather than an exception, while a failing __init__ drops the wrapper and returns null
// with its error pending.
PyObject* VellCreateInstanceFromPython(const Ve::Clsid& clsid, PyObject* args, PyObject*) {
  const Ve::ClassRegistration* registration = VellGetClasses().FindRegistration(clsid);
  ZORAssert(registration, "cr", "VellClasses");
  if (registration == nullptr) {
    PyErr_Format(PyExc_TypeError, "Class %s.%s is not registered", clsid.GetModule(),
                 clsid.GetName());
    return nullptr;
  }

  VellSmartPtr<IRoot> object;
  if (!registration->factory(IRoot::IID(), object.AsOut()) || !object) {
    Py_RETURN_NONE;
  }
  const VellPythonHooks& hooks = VellGetPythonHooks();
  if (hooks.wrapObject == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "The Python binding is not initialised");
    return nullptr;
  }
  PyObjectPtr wrapper(hooks.wrapObject(object.get()), PyObjectPtr::Adopt);
  if (!wrapper) {
    return nullptr;
  }
  // The object's own __init__ (its class's or its deco's); object's does nothing.
  if (PyObjectPtr init(VellGetOwnAttr(wrapper.get(), "__init__"), PyObjectPtr::Adopt); init) {
    // PyObject_Call needs a tuple even for a call without arguments, so a null args is replaced by
    // an empty one.
    PyObjectPtr noArguments(args ? nullptr : PyTuple_New(0), PyObjectPtr::Adopt);
    PyObject* positional = args ? args : noArguments.get();
    if (positional == nullptr) {
      return nullptr;
    }
    PyObjectPtr result(PyObject_Call(init.get(), positional, nullptr), PyObjectPtr::Adopt);
    if (!result) {
      return nullptr;
    }
  }
  return wrapper.Detach();
}
