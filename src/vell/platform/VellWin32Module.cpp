// Creating vell.win32: its functions, the error classes and the constants.
#include "platform/VellWin32.h"

#include "PyCpp.h"
#include "platform/VellWin32Functions.h"

namespace {

// Creates the module object, fills it and makes it reachable for scripts. The method table feeds
// the module definition, Create runs the steps as one chain that stops at the first failure, and
// initwin32 turns a pending Python error into a plain false. The all-null row ends the method
// table, so new functions go above it.
PyMethodDef s_methods[] = {
    {"GetFileVersionInfo", PyGetFileVersionInfo, METH_VARARGS, nullptr},
    {"GetClipboardData", PyGetClipboardData, METH_VARARGS, nullptr},
    {"GetClipboardUnicode", PyGetClipboardUnicode, METH_VARARGS, nullptr},
    {"SetClipboardData", PySetClipboardData, METH_VARARGS, nullptr},
    {"RegistryGetValue", PyRegistryGetValue, METH_VARARGS, nullptr},
    {"ShellExecute", PyShellExecute, METH_VARARGS, nullptr},
    {"GlobalMemoryStatus", PyGlobalMemoryStatus, METH_VARARGS, nullptr},
    {"GetProcessMemoryInfo", PyGetProcessMemoryInfo, METH_VARARGS, nullptr},
    {"GetProcessWorkingSetSize", PyGetProcessWorkingSetSize, METH_VARARGS, nullptr},
    {"SetProcessWorkingSetSize", PySetProcessWorkingSetSize, METH_VARARGS, nullptr},
    {"GetProcessIoCounters", PyGetProcessIoCounters, METH_VARARGS, nullptr},
    {"GetSystemTimeAsFileTime", PyGetSystemTimeAsFileTime, METH_VARARGS, nullptr},
    {"ToggleTcpEStats", PyToggleTcpEStats, METH_VARARGS, nullptr},
    {"GetProcessTcpEStats", PyGetProcessTcpEStats, METH_VARARGS, nullptr},
    {"GetAdaptersInfo", PyGetAdaptersInfo, METH_VARARGS, nullptr},
    {"GetSystemInfo", PyGetSystemInfo, METH_VARARGS, nullptr},
    {"GetNativeSystemInfo", PyGetNativeSystemInfo, METH_VARARGS, nullptr},
    {"TGGetOS", PyTGGetOS, METH_VARARGS, nullptr},
    {"TGGetVersion", PyTGGetVersion, METH_VARARGS, nullptr},
    {"TGGetSystemInfo", PyTGGetSystemInfo, METH_VARARGS, nullptr},
    {"Test", PyTest, METH_VARARGS, nullptr},
    {"WTSRegisterSessionNotification", PyWTSRegisterSessionNotification, METH_VARARGS, nullptr},
    {"WTSUnRegisterSessionNotification", PyWTSUnRegisterSessionNotification, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// The size of -1 tells Python that the module keeps its state in globals, as the error class map
// does. The definition is static because the module object goes on pointing to it.
PyModuleDef s_moduleDef = {PyModuleDef_HEAD_INIT,
                           "vell.win32",
                           nullptr,
                           -1,
                           s_methods,
                           nullptr,
                           nullptr,
                           nullptr,
                           nullptr};

// Classes and constants go in before the sys.modules entry, so import cannot find a module that
// lacks them. The dictionary and the parent take references of their own, and the local one is
// released on return. A null parent only skips the "win32" attribute.
bool Create(PyObject* parent) {
  PyCpp::Ref module = PyCpp::Ref::Steal(PyModule_Create(&s_moduleDef));
  // Submodules made by hand are found by import only through sys.modules.
  return module && VellWin32AddErrorClasses(module.get()) && VellWin32AddConstants(module.get()) &&
         PyDict_SetItemString(PyImport_GetModuleDict(), "vell.win32", module.get()) == 0 &&
         (!parent || PyModule_AddObjectRef(parent, "win32", module.get()) == 0);
}

}  // namespace

bool initwin32(PyObject* parent) {
  if (Create(parent)) return true;
  PyErr_Clear();  // the module set-up ignores the answer
  return false;
}

// Returns null with the exception set, so a method can return this call's result directly.
PyObject* VellWin32NotAvailable() {
  PyErr_SetString(PyExc_NotImplementedError, "not availible on this platform");
  return nullptr;
}
