// The Python entry of the extension module `vell`, for a plain interpreter. Under the host the
// module already sits in sys.modules when scripts import it, so this entry does not run.
#include <Python.h>

#include "IVellOS.h"
#include "IVellPyOS.h"
#include "IVellResMan.h"
#include "VellModuleStartup.h"
#include "VellPlainModeEcho.h"
#include "ZorLog.h"
#include "os/VellPyOS.h"

PyMODINIT_FUNC PyInit_vell() {
  if (VellPyOSInitialising()) {
    PyErr_SetString(PyExc_ImportError, "vell is being set up by its host");
    return nullptr;
  }
  VellModuleStartup();
  // Nobody else listens in a plain interpreter: start-up's own errors must reach the person.
  VellStartPlainModeEcho();
  if (PyOS && PyOS->GetModule()) return Py_NewRef(PyOS->GetModule());

  VellInitializeSocketLogger();
  ZOR::SetLogMainThreadId();
  if (!VellInitializeResourceLoading()) {
    PyErr_SetString(PyExc_ImportError, "vell's resource loading could not be set up (see the log)");
    return nullptr;
  }
  if (!VeOS->Startup(0, true)) {
    PyErr_SetString(PyExc_ImportError, "The vell module could not be set up (see the log)");
    return nullptr;
  }
  if (!VellInstallExitPatches(false) || !VellUnloadAtInterpreterExit()) return nullptr;
  return Py_NewRef(PyOS->GetModule());
}
