// vell.win32.GetFileVersionInfo over the PE reader (PlatformPeVersion.h).
#include "platform/VellWin32Functions.h"

PyObject* PyGetFileVersionInfo(PyObject*, PyObject* args) {
  const char* path;
  if (!PyArg_ParseTuple(args, "s", &path)) return nullptr;
  return VellWin32NotAvailable();
}
