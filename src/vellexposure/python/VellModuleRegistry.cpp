// The publishing registries and the operations that fill a module from them.
#include "python/VellModuleRegistry.h"

#include <cstring>

#include "PyCpp.h"
#include "python/VellPyErrors.h"
#include "python/VellPyLog.h"
#include "python/VellPythonObject.h"

// Built on first use (static initialisers of other files fill them in any order).
VellMethodList& VellModuleMethods() {
  // The object is allocated with new and has no matching delete, so no destructor runs at process
  // exit and a reference handed out stays valid however late it is used. The other registries
  // below follow the same pattern.
  static auto* v = new VellMethodList;
  return *v;
}
Ve::SignatureMap& VellModuleFunctionSignatures() {
  static auto* v = new Ve::SignatureMap;
  return *v;
}
std::vector<Ve::ClassRegistration>& VellModuleClassRegistrations() {
  static auto* v = new std::vector<Ve::ClassRegistration>;
  return *v;
}
std::vector<VellModuleObject>& VellModuleObjects() {
  static auto* v = new std::vector<VellModuleObject>;
  return *v;
}
std::map<std::string, VellModuleEnum>& VellModuleEnums() {
  static auto* v = new std::map<std::string, VellModuleEnum>;
  return *v;
}
std::map<std::string, VellExceptionGetter>& VellModuleExceptions() {
  static auto* v = new std::map<std::string, VellExceptionGetter>;
  return *v;
}
std::vector<VellInterfaceMethodTable>& VellInterfaceMethodTables() {
  static auto* v = new std::vector<VellInterfaceMethodTable>;
  return *v;
}
VellMethodList& VellModuleUnitTestFunctions() {
  static auto* v = new VellMethodList;
  return *v;
}

VellRegisterModuleFunction::VellRegisterModuleFunction(const char* name, PyCFunction function,
                                                       const char* doc) {
  // The record keeps the name and doc pointers without copying the text, so both must live as long
  // as the module's functions; string literals do. METH_VARARGS means the function receives its
  // arguments as one tuple.
  VellModuleMethods().push_back(PyMethodDef{name, function, METH_VARARGS, doc});
}

VellRegisterTypedModuleFunction::VellRegisterTypedModuleFunction(
    const char* name, PyCFunction function, const char* doc,
    const Ve::FunctionSignature& signature) {
  VellModuleMethods().push_back(PyMethodDef{name, function, METH_VARARGS, doc});
  // A second registration of a name overwrites the signature here, while the method list keeps
  // both records. The two still agree, because the later record also wins when the functions are
  // added.
  VellModuleFunctionSignatures()[name] = signature;
}

VellRegisterClass::VellRegisterClass(const Ve::ClassRegistration& registration) {
  VellModuleClassRegistrations().push_back(registration);
}

VellRegisterModuleEnum::VellRegisterModuleEnum(const char* name, uint32_t flags,
                                               const Ve::VarChooser* (*getChoosers)()) {
  // The getter is only stored now and is called when AddEnums fills a module, so the choosers need
  // not exist yet during static initialisation. Registering a name again replaces its entry.
  VellModuleEnums()[name] = VellModuleEnum{flags, getChoosers};
}

VellRegisterModuleObject::VellRegisterModuleObject(const char* name, IRoot** variable) {
  // The address of the variable is stored, not its value. The variable may still be null here, as
  // long as it is set before VellRegisterObjectsToModule reads it.
  VellModuleObjects().push_back(VellModuleObject{name, variable});
}

VellRegisterInterfaceMethods::VellRegisterInterfaceMethods(PyMethodDef* methods,
                                                           const Ve::IID* iid) {
  VellInterfaceMethodTables().push_back(VellInterfaceMethodTable{methods, iid});
}

namespace {

// Class lists by module name, for GetClassInfo. Registrations point at static records.
std::map<std::string, std::vector<Ve::ClassRegistration>>& ClassListsByModule() {
  // VellRegisterToModule writes these lists and VellClassInfoOfModule reads them; the module's
  // name is the only link between the two.
  static auto* v = new std::map<std::string, std::vector<Ve::ClassRegistration>>;
  return *v;
}

// A function of the module it lists (self), so that it reads as one: help() names the module
// and a wrong call names the function alone.
PyObject* GetClassInfo(PyObject* self, PyObject*) {
  const char* moduleName = PyModule_GetName(self);
  if (!moduleName) return nullptr;
  return PyThunkLeave(VellClassInfoOfModule(moduleName));
}

// One record serves every module that has classes. What differs is the self bound by AddFunction,
// from which GetClassInfo reads the module name. It is static because function objects keep its
// address.
PyMethodDef s_getClassInfo = {
    "GetClassInfo", GetClassInfo, METH_NOARGS,
    "GetClassInfo() -> dict\nReturns a dict of every class registered in the module, by class "
    "name, whether or not the module publishes it as an attribute."};

// Adds a built-in function of the record (which outlives it), bound to self and named after
// the module.
bool AddFunction(PyObject* module, PyObject* self, PyMethodDef* def) {
  PyCpp::Ref moduleName = PyCpp::Ref::Steal(PyModule_GetNameObject(module));
  PyCpp::Ref function =
      PyCpp::Ref::Steal(moduleName ? PyCFunction_NewEx(def, self, moduleName.get()) : nullptr);
  // PyModule_AddObjectRef takes its own reference, so the Ref can drop its one on return. If any
  // step failed, function is null and the Python error is already set.
  return function && PyModule_AddObjectRef(module, def->ml_name, function.get()) == 0;
}

// One function per record; a later record of a name wins.
bool AddFunctions(PyObject* module, PyObject* self, const VellMethodList& functions) {
  // Python keeps the address of each record instead of a copy. The list passed in must therefore
  // outlive the functions and must not grow afterwards, since a push_back that reallocates would
  // leave them pointing at freed records.
  for (const PyMethodDef& def : functions)
    if (!AddFunction(module, self, const_cast<PyMethodDef*>(&def))) return false;
  return true;
}

bool AddEnums(PyObject* module, const std::map<std::string, VellModuleEnum>& enums) {
  for (const auto& [name, entry] : enums) {
    const Ve::VarChooser* choosers = entry.getChoosers ? entry.getChoosers() : nullptr;
    // The two flags are independent: an entry may publish loose constants, an enum object, both,
    // or nothing.
    if (entry.flags & VellModuleEnum::AsConstants) {
      // The chooser array ends at the entry with a null name. A chooser named Foo with value 3
      // becomes the module attribute Foo equal to 3, without the enum's name, so equal chooser
      // names in two enums overwrite each other.
      for (const Ve::VarChooser* c = choosers; c && c->name; ++c) {
        PyCpp::Ref value = PyCpp::Ref::Steal(PyLong_FromLongLong(c->value));
        if (!value || PyModule_AddObjectRef(module, c->name, value.get()) < 0) return false;
      }
    }
    if (entry.flags & VellModuleEnum::AsEnumObject) {
      PyCpp::Ref object = PyCpp::Ref::Steal(VellNewEnumObject(choosers));
      if (!object || PyModule_AddObjectRef(module, name.c_str(), object.get()) < 0) return false;
    }
  }
  return true;
}

PyObject* SignatureDict(const Ve::FunctionSignature& s) {
  PyCpp::Ref parameters = PyCpp::Ref::Steal(PyTuple_New(s.count));
  if (!parameters) return nullptr;
  for (int32_t i = 0; i < s.count; ++i) {
    PyObject* name = PyUnicode_FromString(s.parameters[i] ? s.parameters[i] : "");
    if (!name) return nullptr;
    // The tuple takes over the reference to name, so it is not released here. An early return with
    // slots still empty is fine, as a tuple being freed skips null slots.
    PyTuple_SET_ITEM(parameters.get(), i, name);
  }
  // With two parameters "a" and "b", a null rtype and optionalCount 1, this gives {"rtype":
  // "None", "parameters": ("a", "b"), "optionalCount": 1}. The O format adds its own reference to
  // the tuple.
  return Py_BuildValue("{s:s,s:O,s:i}", "rtype", s.rtype ? s.rtype : "None", "parameters",
                       parameters.get(), "optionalCount", s.optionalCount);
}

}  // namespace

PyObject* VellSignaturesDict(const Ve::SignatureMap& signatures) {
  PyCpp::Ref dict = PyCpp::Ref::Steal(PyDict_New());
  if (!dict) return nullptr;
  for (const auto& [name, signature] : signatures) {
    PyCpp::Ref entry = PyCpp::Ref::Steal(SignatureDict(signature));
    if (!entry || PyDict_SetItemString(dict.get(), name.c_str(), entry.get()) < 0) return nullptr;
  }
  return dict.release();
}

bool VellRegisterToModule(PyObject* module, const std::vector<Ve::ClassRegistration>& classes,
                          const VellMethodList& functions,
                          const std::map<std::string, VellModuleEnum>& enums,
                          const VellMethodList& unitTests,
                          const std::vector<VellInterfaceMethodTable>& interfaceMethods,
                          const Ve::SignatureMap& signatures) {
  // A null error class stops the set-up before anything is added. Later failures return false
  // without removing what the module has already received.
  if (!VellGetModuleError()) return false;
  if (!AddFunctions(module, module, functions)) return false;

  if (!classes.empty()) {
    const char* moduleName = PyModule_GetName(module);
    if (!moduleName) return false;
    // The full list is stored, including classes flagged to stay off the module, which is how
    // GetClassInfo can report them. A later call for the same module name replaces the list,
    // unless it passes no classes.
    ClassListsByModule()[moduleName] = classes;
    if (!AddFunction(module, module, &s_getClassInfo)) return false;
  }

  // The per-interface methods come before the types are made ready: each type's dictionary
  // lists the methods of its name index, interfaces' included.
  for (const VellInterfaceMethodTable& table : interfaceMethods)
    VellAddInterfaceMethods(table.iid, table.methods);

  for (const Ve::ClassRegistration& registration : classes) {
    if (!registration.info || !VellReadyClassType(registration.info)) return false;
    PyTypeObject* type = registration.info->pyType;
    Py_INCREF(type);  // held for the process, beside the module's reference
    // The flag only suppresses the attribute; the type has been made ready and is held either way.
    if (!(registration.flags & Ve::kRegistrationNoModuleType) &&
        PyModule_AddObjectRef(module, registration.info->clsid->GetName(),
                              reinterpret_cast<PyObject*>(type)) < 0)
      return false;
  }

  // The enum type must be ready before AddEnums creates enum objects. PyType_Ready returns at once
  // for a type that is already ready, so filling several modules is fine.
  if (PyType_Ready(VellEnumType()) < 0 || !AddEnums(module, enums)) return false;

  if (!unitTests.empty()) {
    // Also importable by its name: a submodule made by hand is not in sys.modules otherwise.
    PyCpp::Ref unittests = PyCpp::Ref::Steal(PyModule_New("unittests"));
    if (!unittests || !AddFunctions(unittests.get(), unittests.get(), unitTests) ||
        PyModule_AddObjectRef(module, "unittests", unittests.get()) < 0 ||
        PyDict_SetItemString(PyImport_GetModuleDict(), "unittests", unittests.get()) < 0)
      return false;
  }

  if (!signatures.empty()) {
    PyCpp::Ref dict = PyCpp::Ref::Steal(VellSignaturesDict(signatures));
    if (!dict || PyModule_AddObjectRef(module, "__func_signatures__", dict.get()) < 0) return false;
  }

  return true;
}

void VellRegisterObjectsToModule(PyObject* module, const std::vector<VellModuleObject>& objects) {
  for (const VellModuleObject& entry : objects) {
    // The variable is read at this moment, so later changes to it do not reach the module. A null
    // one is logged and skipped, and the remaining objects are still added.
    IRoot* object = entry.variable ? *entry.variable : nullptr;
    if (!object) {
      VellPyLogError("Attempting to register '%s' to module but objects is a nullptr", entry.name);
      continue;
    }
    PyCpp::Ref wrapper = PyCpp::Ref::Steal(VellWrapObjectForPython(object));
    if (!wrapper || PyModule_AddObjectRef(module, entry.name, wrapper.get()) < 0)
      PyErr_Clear();  // the module's answers to the additions are ignored
  }
}

void VellRegisterExceptionsToModule(PyObject* module,
                                    const std::map<std::string, VellExceptionGetter>& exceptions) {
  for (const auto& [name, getter] : exceptions) {
    PyObject* exceptionClass = getter ? getter() : nullptr;
    // The class is not released after use, so the getter is treated as lending its reference.
    // Clearing the error also covers a getter that failed, and lets the loop go on to the next
    // name.
    if (!exceptionClass || PyModule_AddObjectRef(module, name.c_str(), exceptionClass) < 0)
      PyErr_Clear();
  }
}

PyObject* VellClassInfoOfModule(const char* moduleName) {
  PyCpp::Ref dict = PyCpp::Ref::Steal(PyDict_New());
  if (!dict) return nullptr;
  // find is used because operator[] would create an empty list for an unknown name. Such a module
  // yields an empty dict, not an error.
  auto found = ClassListsByModule().find(moduleName);
  if (found == ClassListsByModule().end()) return dict.release();
  for (const Ve::ClassRegistration& registration : found->second) {
    PyCpp::Ref info = PyCpp::Ref::Steal(VellBuildClassInfoTuple(registration.info, false));
    if (!info ||
        PyDict_SetItemString(dict.get(), registration.info->clsid->GetName(), info.get()) < 0)
      return nullptr;
  }
  return dict.release();
}

// ---- vell.GetID -------------------------------------------------------------------------

namespace {

PyObject* GetID(PyObject*, PyObject* args) {
  PyObject* value = nullptr;
  if (!PyArg_ParseTuple(args, "O", &value)) return nullptr;
  // The wrapper check must come before the cast, which is only valid for a VellPythonObject. A
  // foreign value and a wrapper whose mObj is null end in the same error.
  IRoot* object = VellIsWrapper(value) ? reinterpret_cast<VellPythonObject*>(value)->mObj : nullptr;
  if (!object) {
    PyErr_SetString(VellGetModuleError(), "Expected a vell object");
    return nullptr;
  }
  // Two wrappers of one object give the same number. It identifies the object only while that
  // object lives, since its address can be reused afterwards.
  return PyLong_FromVoidPtr(object);
}

VellRegisterModuleFunction s_getID(
    "GetID", GetID,
    "GetID( o )\nGet's a unique ID (like the python id() function for Vell objects. The ID is the "
    "pointer "
    "address of the underlying IRoot instance.\n:param obj: IRoot\n:rtype: int");

}  // namespace
