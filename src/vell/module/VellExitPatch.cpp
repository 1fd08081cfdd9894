// Exit patching: the patched sys.excepthook and sys.exit record the process exit code, and in
// the host the end of the interpreter terminates the process with it.
#include <atomic>

#include "IVellOS.h"
#include "PyCpp.h"
#include "VellModuleStartup.h"

namespace {

std::atomic<int32_t> s_exitCode{0};
PyObject* s_savedExit = nullptr;

void ExitHook() {
  VeOS->Terminate(s_exitCode.load());
}

PyObject* PatchedExceptHook(PyObject*, PyObject* args) {
  s_exitCode.store(1);
  PyCpp::Ref original = PyCpp::Ref::Steal(PySys_GetObject("__excepthook__"));
  if (!original) {
    PyErr_SetString(PyExc_RuntimeError, "lost sys.__excepthook__");
    return nullptr;
  }
  Py_INCREF(original.get());  // PySys_GetObject lends it
  return PyObject_Call(original.get(), args, nullptr);
}

// No argument keeps the code; None records 0, an int its value, anything else 1.
void RecordExitArgument(PyObject* args) {
  if (PyTuple_GET_SIZE(args) == 0) return;
  PyObject* value = PyTuple_GET_ITEM(args, 0);
  if (value == Py_None) {
    s_exitCode.store(0);
  } else if (PyLong_Check(value)) {
    // As the process sees it: the low 32 bits.
    s_exitCode.store(static_cast<int32_t>(PyLong_AsUnsignedLongMask(value)));
    PyErr_Clear();
  } else {
    s_exitCode.store(1);
  }
}

PyObject* PatchedExit(PyObject*, PyObject* args) {
  RecordExitArgument(args);
  return PyObject_Call(s_savedExit, args, nullptr);
}

PyMethodDef s_exceptHook = {
    "excepthook", PatchedExceptHook, METH_VARARGS,
    "Pathed sys.excepthook that records process exit code.\nPart of Vell exit patching"};
PyMethodDef s_exit = {
    "exit", PatchedExit, METH_VARARGS,
    "Pathed sys.exit that records process exit code.\nPart of Vell exit patching"};

}  // namespace

int32_t VellGetExitCode() {
  return s_exitCode.load();
}

void VellSetExitCode(int32_t code) {
  s_exitCode.store(code);
}

bool VellInstallExitPatches(bool withExitHook) {
  // Once: a second patch would save our own exit and call itself.
  if (s_savedExit) return true;
  if (withExitHook && Py_AtExit(&ExitHook) != 0) return false;
  PyCpp::Ref hook = PyCpp::Ref::Steal(PyCFunction_New(&s_exceptHook, nullptr));
  PyCpp::Ref exit = PyCpp::Ref::Steal(PyCFunction_New(&s_exit, nullptr));
  PyObject* savedExit = PySys_GetObject("exit");
  if (!hook || !exit || !savedExit) return false;
  if (PySys_SetObject("excepthook", hook.get()) != 0) return false;
  s_savedExit = Py_NewRef(savedExit);
  return PySys_SetObject("exit", exit.get()) == 0;
}
