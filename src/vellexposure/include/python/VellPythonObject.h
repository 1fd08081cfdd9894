// The one Python wrapper of a native object, the conversions in each direction, and VellSelf,
// the way every entry point reaches the object behind its `self`. Which file of
// src/vellexposure/python/ does what: the top comment of python/VellBindingInternal.h.
#pragma once

#include <Python.h>

#include <type_traits>

#include "IRoot.h"
#include "VellReflection.h"
#include "ZorExport.h"
#include "python/VellPyErrors.h"

struct VellPythonObject {
  PyObject_HEAD IRoot* mObj;  // the object's root; null once the object is gone
  PyObject* weakList;         // Python weak references to this wrapper
};

// The common type "vell.VellWrapper"; null until InitPyType ran.
ZOR_API extern PyTypeObject* VePyTypePtr;
ZOR_API PyTypeObject* InitPyType();

// A new reference to the object's one wrapper (null with a Python error on failure).
ZOR_API PyObject* VellWrapObjectForPython(IRoot* object);
// The same for an object's root, which the caller knows it holds (no call to find the root).
ZOR_API PyObject* VellWrapRootForPython(IRoot* root);
// A new reference to the wrapper of an object's root when it has one, else null (no Python
// error). Runs nothing else, so an object the caller holds no lock on stays as it was.
ZOR_API PyObject* VellExistingWrapper(IRoot* root);
// The wrapped object, or null (no Python error) for anything that is not a wrapper.
ZOR_API IRoot* VellUnwrapObjectFromPython(PyObject* value);
ZOR_API IRoot* VellUnwrapObjectFromScriptValue(PyObject* value);

// A new reference to the wrapper's attribute as its read chain answers it (its deco, its class's
// tables and hooks), not the type's: null, with no Python error, when the chain has none. For
// the hooks an object may define for itself (__init__, __repr__, __str__).
ZOR_API PyObject* VellGetOwnAttr(PyObject* wrapper, const char* name);

// The member conversions through the value-type handlers.
ZOR_API PyObject* VellConvertValueToPython(const Ve::VarEntry* entry, const void* var);
ZOR_API bool VellConvertValueFromPython(const Ve::VarEntry* entry, void* var, PyObject* value);

namespace VellWrapper {
// Header word 1 of an object being freed.
ZOR_API void Destroy(VellPythonObject* wrapper);
}  // namespace VellWrapper

inline bool VellIsWrapper(PyObject* value) {
  return VePyTypePtr &&
         (Py_TYPE(value) == VePyTypePtr || PyType_IsSubtype(Py_TYPE(value), VePyTypePtr));
}

// The part of class C inside the object a wrapper holds (C's record must be in the object's
// parent chain); null when it is not, or when there is no object (a dead wrapper's).
inline void* VellPartOf(IRoot* root, const Ve::ClassInfo* wanted) {
  if (!root) return nullptr;
  const Ve::ClassInfo* info = root->ClassType();
  char* part = reinterpret_cast<char*>(root) - info->interfaces[0].offset;
  for (; info; info = info->parent) {
    if (info == wanted) return part;
    part += info->parentOffset;
  }
  return nullptr;
}

// The engine object behind `self`, the wrapper a method, property or slot runs on: the
// object's part of class C, or its root for C = IRoot. Null with a Python error when the
// wrapper's object is gone (RuntimeError "The Vell object is no longer valid, i.e. NULL"), or
// is not a C.
template <class C = IRoot>
C* VellSelf(PyObject* self) {
  IRoot* root = reinterpret_cast<VellPythonObject*>(self)->mObj;
  if (!root) [[unlikely]] {
    VellRaiseDeadWrapper();
    return nullptr;
  }
  if constexpr (std::is_same_v<C, IRoot>) {
    return root;
  } else {
    // A wrapper of C itself (the common case) needs no walk up the class chain.
    const Ve::ClassInfo* info = C::ClassType_();
    void* part = Py_TYPE(self) == info->pyType
                     ? reinterpret_cast<char*>(root) - info->interfaces[0].offset
                     : VellPartOf(root, info);
    if (!part) [[unlikely]]
      PyErr_Format(PyExc_TypeError, "method of '%s' called on another class's object",
                   info->clsid->GetName());
    return static_cast<C*>(part);
  }
}

// Makes the class's Python type ready (its base is the common type); false with a Python error.
ZOR_API bool VellReadyClassType(const Ve::ClassInfo* info);

// Released wrapper blocks currently held for reuse (at most 100).
ZOR_API size_t VellWrapperCacheCount();

// The five set-ups of a class's type, chosen by the first of IPythonNumeric, IList, IVellDict,
// IVellStructureList in its interface table.
enum class VellPyTypeSetup : int32_t { Plain = 0, Numeric, List, Dict, StructureList };
struct VellPyProtocols {
  PyNumberMethods* number = nullptr;
  PySequenceMethods* sequence = nullptr;
  PyMappingMethods* mapping = nullptr;
  getiterfunc iter = nullptr;  // the type's own iterator (else Python iterates by index)
};
// The protocol tables of a set-up, shared by all its classes; installed by whoever implements
// them and applied when a class's type is made ready.
ZOR_API void VellSetPyTypeProtocols(VellPyTypeSetup setup, const VellPyProtocols& protocols);
ZOR_API VellPyTypeSetup VellGetPyTypeSetup(const PyTypeObject* type);
