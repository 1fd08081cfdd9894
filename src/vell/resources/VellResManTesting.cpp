// Test support in `vell.unittests`: without the OS object's frame pump, tests deliver the
// worker completions of background calls themselves.
#include <Python.h>

#include "PyStacklessHost.h"
#include "python/VellModuleRegistry.h"

namespace {

PyObject* DispatchIoCompletions(PyObject*, PyObject*) {
  const int woken = PyStacklessIoDispatchEvents("unittests");
  if (woken < 0) return nullptr;
  return PyLong_FromLong(woken);
}

const bool s_registered = [] {
  VellModuleUnitTestFunctions().push_back(
      PyMethodDef{"DispatchIoCompletions", &DispatchIoCompletions, METH_NOARGS,
                  "Delivers the completions of finished background calls; the number of "
                  "tasklets woken."});
  return true;
}();

}  // namespace
