// The Python binding's main internal header: what the wrapper's files share (not part of the
// exported interface, which is include/python/). Where each mechanism lives:
//   an attribute read or write  VellAttributes.cpp: the common path through the class's name
//                               table, then the read and write chains in their fixed order
//                               (deco, IPythonMethods, special names, tables, fallbacks)
//   a type's slots              VellWrapperType.cpp: "vell.VellWrapper" and the class types,
//                               repr/str/compare/hash/dir, set-ups; the slot table at the bottom
//   the per-class record        VellClassBinding.h (the type object first) and .cpp (its fill)
//   a class type's docstrings   VellClassDocs.cpp (descriptors with the reflection records' texts)
//   the wrapper cache           VellWrapperRegistry.cpp: one wrapper per object, the cache of
//                               released blocks, the deco slots, a wrapper's end (tp_dealloc)
//   a conversion                VellVarHandlers.cpp: the handler of each value type code, the
//                               direct readers and writers, VellConvertValueTo/FromPython;
//                               arguments and results: VellPyExtract.cpp,
//                               include/python/VellPyCall.h
//   module functions            VellModuleRegistry.cpp (publishing, GetClassInfo, vell.GetID)
//   the number protocol         VellNumberProtocol.cpp (the list and dict tables belong to the
//                               containers, src/vell/containers/VellContainerProtocols.cpp,
//                               the structure-list table VellStructureListPython.cpp there)
//   a deco (Python class added  PythonKlass.cpp: the deco hooks the read and write chains call
//   to one object, __klass__)
//   structure-list elements     VellStructureConversion.cpp (to and from Python, definitions);
//                               the 16-bit floats: ../structures/VellHalfFloat.cpp
//   methods of every object     VellRootMethods.cpp (CopyTo, CloneTo, TypeInfo, Find, ...)
//   graph searches              VellObjectSearch.cpp (Find, vell.FindInterface, FindRoute)
//   vell.classes                VellClassesFace.cpp (the registry's script methods)
//   bound methods, copier, enums, weak refs, callbacks, errors: the file of that name.
#pragma once

#include <Python.h>

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "IVellClasses.h"
#include "VellReflection.h"
#include "python/VellBoundMethod.h"
#include "python/VellClassBinding.h"
#include "python/VellDecoHooks.h"
#include "python/VellPyCall.h"
#include "python/VellPyErrors.h"
#include "python/VellPythonInterfaces.h"
#include "python/VellPythonObject.h"
#include "python/VellQueried.h"
#include "python/VellVarHandler.h"

namespace VellBinding {

// Texts used in more than one place.
inline constexpr char kNoPythonTypeText[] = "class has no Python type";
inline constexpr char kAssertModule[] = "VellPythonObject";  // the module name of our asserts

// ---- values (VellVarHandlers.cpp) --------------------------------------------------------

MemberReader ReaderFor(int32_t type);
MemberWriter WriterFor(const Ve::VarEntry* entry);
bool StoreValue(const Ve::VarHandler* handler, const Ve::VarEntry* entry, void* var,
                PyObject* value);

// ---- the wrapper registry and the deco slots (VellWrapperRegistry.cpp) --------------------

extern size_t s_decoCount;
extern VellDecoHooks s_deco;
void AddDecoSlot(void** header);
void RemoveDecoSlot(void** header);
// The wrapper type's tp_dealloc: the object is unlocked and forgotten, the block kept for reuse.
void WrapperDealloc(PyObject* selfObject);
// The object model's hooks into the registry (set when the common type is made).
void InstallObjectHooks();

inline void** HeaderOf(IRoot* root) {
  return (root->IsAutomatic() & VELL_AUTOMATIC) ? nullptr : reinterpret_cast<void**>(root) - 2;
}

inline void* DecoOf(IRoot* root) {
  if (s_decoCount == 0)  // no object has a deco: the common case costs no header look-up
    return nullptr;
  void** header = HeaderOf(root);
  return header ? header[0] : nullptr;
}

// The object's IPythonMethods when its class offers it (empty otherwise, with no query).
inline VellQueried<IPythonMethods> PythonMethodsOf(const ClassBinding* b, IRoot* obj) {
  return VellQueried<IPythonMethods>(b->pythonMethods ? obj : nullptr);
}

// ---- a class type's docstrings (VellClassDocs.cpp) ---------------------------------------

// Called once the type is ready: a descriptor with its docstring per member and method.
bool AddClassDocs(PyTypeObject* type, const Ve::ClassInfo* info);

// ---- attributes (VellAttributes.cpp) ---------------------------------------------------

// The type's getattr slot: the chain, then what the type itself has (VellGetOwnAttr: the
// chain alone).
PyObject* WrapperGetAttr(PyObject* selfObject, PyObject* nameObject);
int WrapperSetAttr(PyObject* selfObject, PyObject* nameObject, PyObject* value);
PyObject* MemberNames(VellPythonObject* self, bool hasDeco);
PyObject* MethodNames(ClassBinding* b);

// Native answers (IPythonMethods, property getters and setters, the class's own hooks) that
// fail without a Python error still raise one, as every native function at this boundary does;
// a success is checked as VellLeave checks a result.
inline int LeaveWrite(int result) {
  if (result < 0 && !PyErr_Occurred())
    PyThunkLeave(nullptr);
  else if (result == 0)
    VellAssertNoPendingError();
  return result;
}

}  // namespace VellBinding
