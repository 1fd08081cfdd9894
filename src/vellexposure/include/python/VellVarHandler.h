// The handler record of each member value type code: compare, from Python, to Python, copy.
#pragma once

#include <Python.h>

#include <cstdint>

#include "VellReflection.h"
#include "ZorExport.h"

class ICopier;

namespace Ve {

struct VarHandler {
  // True when the member values at a and b count as equal.
  bool (*Compare)(const VarEntry* entry, const void* a, const void* b);
  // Stores the value; false with a Python error, or false without one (the caller then
  // raises "%s is type %d, got %s").
  bool (*ConvertFromPython)(const VarEntry* entry, void* var, PyObject* value);
  // *out = a new reference, or null with a Python error.
  bool (*ConvertToPython)(const VarEntry* entry, const void* var, PyObject** out);
  // Copies during an object copy; object-valued members go through the copier.
  bool (*Copy)(const VarEntry* entry, void* dst, const void* src, ICopier* copier);
};

// The record of a code; null for the codes without one (18, 19, 26 to 30) and outside 0..34.
ZOR_API const VarHandler* GetVarHandler(int32_t code);

}  // namespace Ve

// The running copier's CopyTo, installed by the copier (object members are copied through
// it); until then copying an object-valued member fails.
using VellCopierCopyToFunction = bool (*)(ICopier* copier, IRoot* source, IRoot** destination);
ZOR_API void VellSetCopierCopyTo(VellCopierCopyToFunction function);

// Which container interface an embedded object offers (1 IList, 2 IVellDict,
// 3 IVellStructureList, 0 none) and its element count; installed by the containers.
using VellContainerCountFunction = int32_t (*)(IRoot* object, int64_t* count);
ZOR_API void VellSetContainerCount(VellContainerCountFunction function);
