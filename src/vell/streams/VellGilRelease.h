// Lets go of the Python interpreter lock for a blocking call when, and only when, the calling
// thread holds it: worker threads and code running before Python exists pass through.
#pragma once

#include <Python.h>

class VellGilRelease {
 public:
  VellGilRelease()
      : m_saved(Py_IsInitialized() && PyGILState_Check() ? PyEval_SaveThread() : nullptr) {}
  ~VellGilRelease() {
    if (m_saved) PyEval_RestoreThread(m_saved);
  }
  VellGilRelease(const VellGilRelease&) = delete;
  VellGilRelease& operator=(const VellGilRelease&) = delete;

 private:
  PyThreadState* m_saved;
};
