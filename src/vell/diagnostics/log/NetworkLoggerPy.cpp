// The network logger's module functions.
#include <Python.h>

#include <string>

#include "NetworkLogger.h"
#include "python/VellModuleRegistry.h"
#include "python/VellPyErrors.h"

namespace {

// Lets Python scripts start, stop and query the network logger. Each function converts between
// Python values and the static NetworkLogger methods, which own the state and the locking. A
// failed start becomes a RuntimeError carrying the logger's reason.
PyObject* EnableNetworkLogging(PyObject*, PyObject* args) {
  const char* server;
  int port;
  const char* role;
  int threshold = 0;
  // The bar makes threshold optional; when omitted it keeps the 0 set above.
  if (!PyArg_ParseTuple(args, "sis|i", &server, &port, &role, &threshold)) return nullptr;
  std::string error;
  if (!NetworkLogger::Start(server, port, threshold, role, error)) {
    PyErr_SetString(PyExc_RuntimeError, error.c_str());
    return nullptr;
  }
  // Failure raises, so a script never gets False from this function.
  Py_RETURN_TRUE;
}

PyObject* DisableNetworkLogging(PyObject*, PyObject* args) {
  if (!VellCheckArgumentCountOf(PyTuple_GET_SIZE(args), 0, 0)) return nullptr;
  NetworkLogger::Stop();
  Py_RETURN_NONE;
}

PyObject* GetNetworkLoggingState(PyObject*, PyObject*) {
  std::string server;
  int32_t port = 0;
  bool ringFull = false;
  if (!NetworkLogger::State(server, port, ringFull)) Py_RETURN_FALSE;
  // A running logger yields a tuple such as ("collector", 5000, False). "s" copies the text into a
  // new str and "O" takes its own reference to the shared bool.
  return Py_BuildValue("(siO)", server.c_str(), port, ringFull ? Py_True : Py_False);
}

VellRegisterModuleFunction s_enable(
    "EnableNetworkLogging", EnableNetworkLogging,
    "Enables echoing of log to the network\n:param serverName: server name\n:type serverName: "
    "str\n:param port: server port number\n:type port: int\n:param role: role name\n:type role: "
    "str\n:param threshold: minimal severity level of the message to be logged\n:type threshold: "
    "int\n:rtype: bool");
VellRegisterModuleFunction s_disable("DisableNetworkLogging", DisableNetworkLogging,
                                     "Disable network logging");
VellRegisterModuleFunction s_state("GetNetworkLoggingState", GetNetworkLoggingState,
                                   "Tell you where the server is logging to\n:rtype: bool | (str, "
                                   "long, bool)");

}  // namespace
