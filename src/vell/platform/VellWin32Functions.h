// The functions of vell.win32, one file a family; the method table is in VellWin32Module.cpp.
#pragma once

#include <Python.h>

// System figures and the clipboard (VellWin32System.cpp).
PyObject* PyGlobalMemoryStatus(PyObject*, PyObject* args);
PyObject* PyGetProcessMemoryInfo(PyObject*, PyObject* args);
PyObject* PyGetProcessWorkingSetSize(PyObject*, PyObject* args);
PyObject* PySetProcessWorkingSetSize(PyObject*, PyObject* args);
PyObject* PyGetProcessIoCounters(PyObject*, PyObject* args);
PyObject* PyGetSystemTimeAsFileTime(PyObject*, PyObject* args);
PyObject* PyGetSystemInfo(PyObject*, PyObject* args);
PyObject* PyGetNativeSystemInfo(PyObject*, PyObject* args);
PyObject* PyWTSRegisterSessionNotification(PyObject*, PyObject* args);
PyObject* PyWTSUnRegisterSessionNotification(PyObject*, PyObject* args);
PyObject* PyTest(PyObject*, PyObject* args);
PyObject* PyGetClipboardData(PyObject*, PyObject* args);
PyObject* PyGetClipboardUnicode(PyObject*, PyObject* args);
PyObject* PySetClipboardData(PyObject*, PyObject* args);
// The registry file (VellWin32Registry.cpp).
PyObject* PyRegistryGetValue(PyObject*, PyObject* args);
// Starting programs and opening files (VellWin32Shell.cpp).
PyObject* PyShellExecute(PyObject*, PyObject* args);
// Version resources of PE files (VellWin32Version.cpp).
PyObject* PyGetFileVersionInfo(PyObject*, PyObject* args);
// TCP statistics and network adapters (VellWin32Network.cpp).
PyObject* PyToggleTcpEStats(PyObject*, PyObject* args);
PyObject* PyGetProcessTcpEStats(PyObject*, PyObject* args);
PyObject* PyGetAdaptersInfo(PyObject*, PyObject* args);
// TransGaming's queries (VellPlatformDetection.cpp).
PyObject* PyTGGetOS(PyObject*, PyObject* args);
PyObject* PyTGGetVersion(PyObject*, PyObject* args);
PyObject* PyTGGetSystemInfo(PyObject*, PyObject* args);

// "not availible on this platform", for services Linux does not offer.
PyObject* VellWin32NotAvailable();
