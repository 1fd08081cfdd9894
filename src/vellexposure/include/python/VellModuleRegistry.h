// What the library shows to Python, collected by static initialisers before Python starts,
// and the operations that publish it into a module.
#pragma once

#include <Python.h>

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "VellReflection.h"
#include "ZorExport.h"

struct VellModuleObject {
  const char* name;
  IRoot** variable;  // the singleton pointer; published when it holds an object
};

struct VellModuleEnum {
  enum Flags : uint32_t { AsConstants = 1, AsEnumObject = 2 };
  uint32_t flags;
  const Ve::VarChooser* (*getChoosers)();
};

struct VellInterfaceMethodTable {
  PyMethodDef* methods;  // null-name-ended
  const Ve::IID* iid;
};

using VellExceptionGetter = PyObject* (*)();

// Method records live in deques: a record never moves once appended, so a function published
// from it stays valid whatever is registered later.
using VellMethodList = std::deque<PyMethodDef>;

ZOR_API VellMethodList& VellModuleMethods();
ZOR_API Ve::SignatureMap& VellModuleFunctionSignatures();
ZOR_API std::vector<Ve::ClassRegistration>& VellModuleClassRegistrations();
ZOR_API std::vector<VellModuleObject>& VellModuleObjects();
ZOR_API std::map<std::string, VellModuleEnum>& VellModuleEnums();
ZOR_API std::map<std::string, VellExceptionGetter>& VellModuleExceptions();
ZOR_API std::vector<VellInterfaceMethodTable>& VellInterfaceMethodTables();
ZOR_API VellMethodList& VellModuleUnitTestFunctions();

// Registrars: constructing one (as a static object) performs the registration.
struct ZOR_API VellRegisterModuleFunction {
  VellRegisterModuleFunction(const char* name, PyCFunction function, const char* doc);
};
struct ZOR_API VellRegisterTypedModuleFunction {
  VellRegisterTypedModuleFunction(const char* name, PyCFunction function, const char* doc,
                                  const Ve::FunctionSignature& signature);
};
struct ZOR_API VellRegisterClass {
  explicit VellRegisterClass(const Ve::ClassRegistration& registration);
};
struct ZOR_API VellRegisterModuleEnum {
  VellRegisterModuleEnum(const char* name, uint32_t flags, const Ve::VarChooser* (*getChoosers)());
};
struct ZOR_API VellRegisterModuleObject {
  VellRegisterModuleObject(const char* name, IRoot** variable);
};
struct ZOR_API VellRegisterInterfaceMethods {
  VellRegisterInterfaceMethods(PyMethodDef* methods, const Ve::IID* iid);
};

// Publishes functions, classes (with "GetClassInfo"), enumerations, unit-test functions,
// signatures and interface methods into the module. False when the module could not be filled.
ZOR_API bool VellRegisterToModule(PyObject* module,
                                  const std::vector<Ve::ClassRegistration>& classes,
                                  const VellMethodList& functions,
                                  const std::map<std::string, VellModuleEnum>& enums,
                                  const VellMethodList& unitTests,
                                  const std::vector<VellInterfaceMethodTable>& interfaceMethods,
                                  const Ve::SignatureMap& signatures);
ZOR_API void VellRegisterObjectsToModule(PyObject* module,
                                         const std::vector<VellModuleObject>& objects);
ZOR_API void VellRegisterExceptionsToModule(
    PyObject* module, const std::map<std::string, VellExceptionGetter>& exceptions);

// The names of the enumeration values equal to value, joined by " | " (empty when none).
ZOR_API std::string GetEnumValueName(const Ve::VarChooser* (*getChoosers)(), int64_t value);
// The first exact match alone, else every non-zero value contained in value, joined by " | ".
ZOR_API std::string GetEnumValueNameAsBitMask(const Ve::VarChooser* (*getChoosers)(),
                                              int64_t value);

// The type "vell.VellEnum" (made ready by VellRegisterToModule).
ZOR_API PyTypeObject* VellEnumType();
// A dictionary from class name to its class-information tuple, for the classes published into
// the module of that name.
ZOR_API PyObject* VellClassInfoOfModule(const char* moduleName);
// The class-information tuple of one class (class, interface, member and method dictionaries).
ZOR_API PyObject* VellBuildClassInfoTuple(const Ve::ClassInfo* info, bool automatic);
// A new "vell.VellEnum" object over a chooser list.
ZOR_API PyObject* VellNewEnumObject(const Ve::VarChooser* choosers);
// {function name: {"rtype", "parameters", "optionalCount"}} for a signature map.
ZOR_API PyObject* VellSignaturesDict(const Ve::SignatureMap& signatures);
