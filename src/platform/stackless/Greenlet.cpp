#include "Greenlet.h"

#include <greenlet.h>

namespace stackless {

bool GreenletImport() {
  if (_PyGreenlet_API == nullptr) {
    PyGreenlet_Import();
  }
  return _PyGreenlet_API != nullptr;
}

PyObject* GreenletMainOfThread() {
  PyGreenlet* greenlet = PyGreenlet_GetCurrent();
  while (greenlet != nullptr) {
    PyGreenlet* parent = PyGreenlet_GetParent(greenlet);
    if (parent == nullptr) {
      break;
    }
    Py_DECREF(greenlet);
    greenlet = parent;
  }
  if (greenlet == nullptr && !PyErr_Occurred()) {
    PyErr_SetString(PyExc_RuntimeError, "no greenlet for this thread");
  }
  // GetParent may return null without an error at the root.
  if (greenlet != nullptr && PyErr_Occurred()) {
    PyErr_Clear();
  }
  return reinterpret_cast<PyObject*>(greenlet);
}

PyObject* GreenletNew(PyObject* run, PyObject* parent) {
  // Positional (run, parent) through the type's call: cheaper than PyGreenlet_New, which
  // builds a keyword dictionary for every greenlet.
  PyObject* args[] = {run, parent};
  return PyObject_Vectorcall(reinterpret_cast<PyObject*>(&PyGreenlet_Type), args, 2, nullptr);
}

PyObject* GreenletSwitch(PyObject* greenlet) {
  return PyGreenlet_Switch(reinterpret_cast<PyGreenlet*>(greenlet), nullptr, nullptr);
}

bool GreenletIsGreenlet(PyObject* object) {
  return PyGreenlet_Check(object);
}

bool GreenletExitPending() {
  return PyErr_ExceptionMatches(PyExc_GreenletExit) != 0;
}

}  // namespace stackless
