// The file logger's module functions.
#include <Python.h>

#include "FileLogger.h"
#include "python/VellModuleRegistry.h"
#include "python/VellPyErrors.h"

namespace {

// Lets scripts start, stop and query the process-wide file logger. The functions keep no state of
// their own: they turn Python arguments into calls on FileLogger's static methods, and the static
// registration objects at the end name them for the module.
PyObject* EnableFileLogging(PyObject*, PyObject* args) {
  const char* directory;
  const char* role;
  int threshold = 0;
  // The threshold is optional and stays 0 when omitted; on a parse failure Python's error is
  // already set.
  if (!PyArg_ParseTuple(args, "ss|i", &directory, &role, &threshold)) return nullptr;
  return PyBool_FromLong(FileLogger::Start(threshold, directory, role));
}

PyObject* DisableFileLogging(PyObject*, PyObject* args) {
  if (!VellCheckArgumentCountOf(PyTuple_GET_SIZE(args), 0, 0)) return nullptr;
  FileLogger::Stop();
  Py_RETURN_NONE;
}

PyObject* GetFileLoggingState(PyObject*, PyObject*) {
  if (!FileLogger::IsRunning()) Py_RETURN_FALSE;
  // The O format takes its own reference, so the borrowed True or False is passed without an
  // increment.
  return Py_BuildValue("(siO)", "", 1, FileLogger::IsRingFull() ? Py_True : Py_False);
}

VellRegisterModuleFunction s_enable("EnableFileLogging", EnableFileLogging,
                                    "Enables echoing of log to the file\n:param dirPath: log "
                                    "directory path\n:param role: role name\n:param threshold: "
                                    "Optional[int]\n:rtype: bool");
VellRegisterModuleFunction s_disable("DisableFileLogging", DisableFileLogging,
                                     "Disabled file logging");
VellRegisterModuleFunction s_state("GetFileLoggingState", GetFileLoggingState,
                                   "Tell you where the server is logging to\n:rtype: bool | (str, "
                                   "int, bool)");

}  // namespace
