#include "Greenlet.h"

#include <greenlet.h>

#if defined(__SANITIZE_ADDRESS__)
#include <pthread.h>
#include <sanitizer/asan_interface.h>
#endif

namespace stackless {

namespace {

#if defined(__SANITIZE_ADDRESS__)
// greenlet saves and restores stack slices with memcpy, which the sanitizer checks like any
// other copy: the redzones of the frames on a suspended tasklet's stack would be reported as
// overflows. Before every switch the part of the thread's stack that greenlet may copy is
// made plain memory again; frames entered afterwards get their redzones as usual.
void PrepareStackForSwitch() {
  constexpr size_t kDeepestSlice = size_t{1} << 20;
  thread_local char* s_stackLow = nullptr;
  thread_local char* s_stackTop = nullptr;
  if (s_stackTop == nullptr) {
    pthread_attr_t attributes;
    void* low = nullptr;
    size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0) {
      return;
    }
    pthread_attr_getstack(&attributes, &low, &size);
    pthread_attr_destroy(&attributes);
    s_stackLow = static_cast<char*>(low);
    s_stackTop = s_stackLow + size;
  }
  char* here = static_cast<char*>(__builtin_frame_address(0));
  char* low =
      static_cast<size_t>(here - s_stackLow) > kDeepestSlice ? here - kDeepestSlice : s_stackLow;
  __asan_unpoison_memory_region(low, static_cast<size_t>(s_stackTop - low));
}
#else
void PrepareStackForSwitch() {}
#endif

}  // namespace

bool GreenletImport() {
  if (_PyGreenlet_API == nullptr) {
    PyGreenlet_Import();
  }
  if (_PyGreenlet_API != nullptr) {
    return true;
  }
  // The capsule's own text ("PyCapsule_Import could not import module ...") names neither
  // what is missing nor what to use instead; it stays as the cause.
  _PyErr_FormatFromCause(PyExc_ImportError,
                         "stackless needs greenlet's C API (the capsule greenlet._C_API), which "
                         "this interpreter cannot import: run Debian's /usr/bin/python3 with "
                         "the package python3-greenlet installed");
  return false;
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
  PrepareStackForSwitch();
  return PyGreenlet_Switch(reinterpret_cast<PyGreenlet*>(greenlet), nullptr, nullptr);
}

bool GreenletEndInto(PyObject* running, PyObject* next) {
  if (PyGreenlet_SetParent(reinterpret_cast<PyGreenlet*>(running),
                           reinterpret_cast<PyGreenlet*>(next)) < 0) {
    PyErr_Clear();
    return false;
  }
  // The switch greenlet makes after the run returns copies stacks like any other.
  PrepareStackForSwitch();
  return true;
}

bool GreenletIsGreenlet(PyObject* object) {
  return PyGreenlet_Check(object);
}

bool GreenletExitPending() {
  return PyErr_ExceptionMatches(PyExc_GreenletExit) != 0;
}

}  // namespace stackless
