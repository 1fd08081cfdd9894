// The built-in module `runhost`: what scripts ask of the host itself.
#include "RunHostModule.h"

#include "VellMessageQueue.h"

namespace {

PyObject* PostQuitMessage(PyObject*, PyObject* args) {
  int code = 0;
  if (!PyArg_ParseTuple(args, "|i:PostQuitMessage", &code)) return nullptr;
  VellPostQuitMessage(code);
  Py_RETURN_NONE;
}

PyMethodDef s_methods[] = {
    {"PostQuitMessage", PostQuitMessage, METH_VARARGS,
     "PostQuitMessage(code=0) -> None\n\nAsks the main loop to quit: it pumps one more frame and "
     "returns."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef s_module = {
    PyModuleDef_HEAD_INIT,
    "runhost",
    "The host process.",
    -1,
    s_methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_runhost() {
  return PyModule_Create(&s_module);
}

bool VellInstallHostBuiltins() {
  // A RuntimeError, as the reader raises without a host, so handlers fit both.
  PyObject* error =
      PyErr_NewExceptionWithDoc("builtins.UnmarshalError", "A marshal stream could not be read.",
                                PyExc_RuntimeError, nullptr);
  PyObject* builtins = PyEval_GetBuiltins();
  const bool ok = error && builtins && PyDict_SetItemString(builtins, "UnmarshalError", error) == 0;
  Py_XDECREF(error);
  if (!ok) PyErr_Print();
  return ok;
}
