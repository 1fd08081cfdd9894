// The probes answer for a native Linux process: neither Wine nor TransGaming's wrapper exports
// anything here, so every probe gives its "absent" answer.
#include "platform/VellPlatformDetection.h"

#include <cstring>

#include "PlatformSystemInfo.h"
#include "platform/VellWin32Functions.h"

// Fills the OS version record from the running kernel and gives fixed answers to the
// compatibility-layer probes. The functions share no state and can be called in any order; the
// script functions check their arguments before they raise or answer.
void GetOsVersionInfo(VellOsVersionInfo* info) {
  *info = VellOsVersionInfo{};
  PlatformKernelRelease(info->majorVersion, info->minorVersion, info->buildNumber);
  info->platformId = 2;   // VER_PLATFORM_WIN32_NT
  info->productType = 1;  // VER_NT_WORKSTATION
}

bool IsTransgaming() {
  return false;
}

// Keeps neither the callback nor the context, so no notification follows.
int32_t TGRegisterForNotifications(TGNotificationCallback, void*) {
  return 0;
}

bool Wine::IsWine() {
  return false;
}

const char* Wine::GetWineVersion() {
  return nullptr;
}

const char* Wine::GetWineHostOs() {
  return nullptr;
}

// A nonzero result tells the C runtime to go ahead; 0 would make the allocation fail.
int32_t VellCrtAllocHook(int32_t, void*, size_t, int32_t, long, const unsigned char*, int32_t) {
  return 1;
}

PyObject* PyTGGetOS(PyObject*, PyObject* args) {
  if (!PyArg_ParseTuple(args, ":TGGetOS")) return nullptr;
  PyErr_SetString(PyExc_NotImplementedError, "TGGetOS");
  return nullptr;
}

// Unlike its two neighbours this returns a string instead of raising NotImplementedError.
PyObject* PyTGGetVersion(PyObject*, PyObject* args) {
  if (!PyArg_ParseTuple(args, ":TGGetVersion")) return nullptr;
  return PyUnicode_FromString("Invalid");
}

PyObject* PyTGGetSystemInfo(PyObject*, PyObject* args) {
  if (!PyArg_ParseTuple(args, ":TGGetSystemInfo")) return nullptr;
  PyErr_SetString(PyExc_NotImplementedError, "TGGetSystemInfo");
  return nullptr;
}
