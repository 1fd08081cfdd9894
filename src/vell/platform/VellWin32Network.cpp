// vell.win32's TCP statistics of the process's own connections and the network adapters.
#include "platform/VellWin32Functions.h"

PyObject* PyToggleTcpEStats(PyObject*, PyObject* args) {
  int32_t on = 0;
  if (!PyArg_ParseTuple(args, "i:ToggleTCPEStats", &on)) return nullptr;
  return VellWin32NotAvailable();
}

PyObject* PyGetProcessTcpEStats(PyObject*, PyObject* args) {
  if (!PyArg_ParseTuple(args, ":ProcessTCPStatus")) return nullptr;
  return VellWin32NotAvailable();
}

PyObject* PyGetAdaptersInfo(PyObject*, PyObject*) {
  return VellWin32NotAvailable();
}
