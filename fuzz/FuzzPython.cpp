/*
 * Runs fuzz inputs through a Python function in an embedded interpreter. The first call to
 * VellFuzzPython starts the interpreter and finds one_input; later calls reuse that function,
 * whatever module they name. A failed start or an escaped exception prints a message and aborts,
 * so the fuzzer sees a crash on the current input.
 */
#include "FuzzPython.h"

#include <Python.h>

#include <cstdio>
#include <cstdlib>
#include <initializer_list>

namespace {

PyObject* StartDriver(const char* module) {
  PyConfig config;
  PyConfig_InitIsolatedConfig(&config);
  config.install_signal_handlers = 0;  // libFuzzer owns the signals
  PyStatus status = PyConfig_SetBytesString(&config, &config.program_name, "vell_fuzz");
  if (!PyStatus_Exception(status)) status = Py_InitializeFromConfig(&config);
  PyConfig_Clear(&config);
  if (PyStatus_Exception(status)) {
    fprintf(stderr, "fuzz: the interpreter did not start\n");
    abort();
  }
  PyObject* path = PySys_GetObject("path");  // borrowed
  // Each folder goes in at index 0, so VELL_FUZZ_DIR ends up searched before VELL_PYTHON_DIR.
  for (const char* folder : {VELL_PYTHON_DIR, VELL_FUZZ_DIR}) {
    PyObject* text = PyUnicode_FromString(folder);
    if (path == nullptr || text == nullptr || PyList_Insert(path, 0, text) != 0) abort();
    // The list holds its own reference, so ours is dropped.
    Py_DECREF(text);
  }
  PyObject* driver = PyImport_ImportModule(module);
  PyObject* entry = driver ? PyObject_GetAttrString(driver, "one_input") : nullptr;
  Py_XDECREF(driver);
  if (entry == nullptr) {
    PyErr_Print();
    abort();
  }
  return entry;
}

}  // namespace

int VellFuzzPython(const char* module, const uint8_t* data, size_t size) {
  static PyObject* const s_entry = StartDriver(module);
  PyObject* bytes =
      PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data), static_cast<Py_ssize_t>(size));
  PyObject* result = bytes ? PyObject_CallOneArg(s_entry, bytes) : nullptr;
  Py_XDECREF(bytes);
  if (result == nullptr) {
    PyErr_Print();
    abort();
  }
  // The returned value is ignored; only an exception counts as a failure.
  Py_DECREF(result);
  return 0;
}
