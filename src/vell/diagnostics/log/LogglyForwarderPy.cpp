// The forwarder's module functions.
#include <Python.h>

#include "LogglyForwarder.h"
#include "python/VellModuleRegistry.h"
#include "python/VellPyErrors.h"

namespace {

// Exposes the hosted-log forwarder to Python. Three thin functions check their arguments and pass
// them to the static LogglyForwarder methods, which hold the state. The registration objects below
// tie each function to its script name and help text during static initialisation.
PyObject* EnableLogglyLogging(PyObject*, PyObject* args) {
  if (!VellCheckArgumentCountOf(PyTuple_GET_SIZE(args), 3, 0)) return nullptr;
  int threshold;
  const char* url;
  const char* sessionId;
  // "iss" wants an int and two str values; None raises TypeError. The char pointers belong to the
  // argument objects, so Enable gets std::string temporaries made from them.
  if (!PyArg_ParseTuple(args, "iss", &threshold, &url, &sessionId)) return nullptr;
  LogglyForwarder::Enable(threshold, url, sessionId);
  Py_RETURN_NONE;
}

PyObject* DisableLogglyLogging(PyObject*, PyObject* args) {
  if (!VellCheckArgumentCountOf(PyTuple_GET_SIZE(args), 0, 0)) return nullptr;
  LogglyForwarder::Disable();
  Py_RETURN_NONE;
}

PyObject* IsLogglyEnabled(PyObject*, PyObject* args) {
  if (!VellCheckArgumentCountOf(PyTuple_GET_SIZE(args), 0, 0)) return nullptr;
  return PyBool_FromLong(LogglyForwarder::IsEnabled());
}

VellRegisterModuleFunction s_enable(
    "EnableLogglyLogging", EnableLogglyLogging,
    "Enable Loggly logging\n:param threshold: minimum severity level required for the message to "
    "be output\n:param url: Loggly URL\n:param sessionId: Loggly session id");
VellRegisterModuleFunction s_disable("DisableLogglyLogging", DisableLogglyLogging,
                                     "Disable Loggly logging");
VellRegisterModuleFunction s_enabled("IsLogglyEnabled", IsLogglyEnabled,
                                     "Returns true if Loggly logging is enabled");

}  // namespace
