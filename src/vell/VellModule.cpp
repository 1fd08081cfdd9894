// The Python entry of the extension module `vell`. For now the module is filled in plain mode:
// the registries collected at load are published into it, nothing else of the start-up runs.
#include <Python.h>

#include "IVellClasses.h"
#include "PyCpp.h"
#include "ZorLog.h"
#include "os/VellHeapq.h"
#include "python/VellModuleRegistry.h"
#include "python/VellPyErrors.h"
#include "python/VellPythonObject.h"

namespace {

PyModuleDef s_moduleDef = {
    PyModuleDef_HEAD_INIT,
    "vell",
    "The engine's core runtime: object model, Python binding and services.",
    -1,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

bool AddObject(PyObject* module, const char* name, PyObject* object) {
  return object && PyModule_AddObjectRef(module, name, object) == 0;
}

}  // namespace

PyMODINIT_FUNC PyInit_vell() {
  ZOR::SetLogMainThreadId();
  if (VeClasses) {
    static bool registered = false;
    if (!registered) {
      VeClasses->RegisterClasses(VellModuleClassRegistrations());
      registered = true;
    }
  }
  PyCpp::Ref module = PyCpp::Ref::Steal(PyModule_Create(&s_moduleDef));
  if (!module) return nullptr;
  if (!VellRegisterToModule(module.get(), VellModuleClassRegistrations(), VellModuleMethods(),
                            VellModuleEnums(), VellModuleUnitTestFunctions(),
                            VellInterfaceMethodTables(), VellModuleFunctionSignatures()))
    return nullptr;
  VellRegisterObjectsToModule(module.get(), VellModuleObjects());
  VellRegisterExceptionsToModule(module.get(), VellModuleExceptions());
  if (!InitPyType() || !AddObject(module.get(), "error", VellGetModuleError()) ||
      !AddObject(module.get(), "VellEnum", reinterpret_cast<PyObject*>(VellEnumType())))
    return nullptr;
  if (!VellCreateHeapqModule(module.get())) return nullptr;
  return module.release();
}
