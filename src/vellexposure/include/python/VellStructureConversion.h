// Structure-list elements as Python values and back, and a list's definition as Python sees it.
#pragma once

#include <Python.h>

#include "IVellStructureList.h"
#include "ZorExport.h"

// The conversion's refusals (thrown as std::runtime_error by
// VellStructureList_PyObjectToStructure).
inline constexpr char kStructureCannotConvert[] = "value can not be converted to structure";
inline constexpr char kStructureOutOfRange[] = "value out of range for structure element";

// The element's Python form: a field's value (a tuple of its components when it has several),
// or a tuple of the fields when there are several. Null with RuntimeError "unable to convert
// structure list to python".
ZOR_API PyObject* VellStructureList_StructurePyObject(IVellStructureList* list,
                                                      const void* element);
// Writes the value into the element; throws std::runtime_error with one of the two texts above.
// What was written before a refusal stays written.
ZOR_API void VellStructureList_PyObjectToStructure(IVellStructureList* list, PyObject* value,
                                                   void* element);
// The same, with the refusal raised as TypeError with its text: what the Python entries call.
ZOR_API bool VellStructureList_ConvertOrRaise(IVellStructureList* list, PyObject* value,
                                              void* element);
// One (name, type code, offset, choosers or None) tuple per field.
ZOR_API PyObject* VellStructureList_PyGetStructureDefinition(IVellStructureList* list);
