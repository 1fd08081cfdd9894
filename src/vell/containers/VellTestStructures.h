// The element types of the test classes' structure lists and their definitions.
#pragma once

#include <cstdint>

#include "IVellStructureList.h"
#include "VellSharedString.h"
#include "python/VellVectorTypes.h"

struct VellTestStructure {
  int32_t intValue;
  float floatValue;
  float vecValue[3];
};
static_assert(sizeof(VellTestStructure) == 20);

struct VellTestMixedStructure {
  float value;                         // the field "float"
  VellSharedStringT<char> strings[2];  // the field "string"
};
static_assert(sizeof(VellTestMixedStructure) == 24);

struct VellTestBoolStructure {
  bool value;
};
static_assert(sizeof(VellTestBoolStructure) == 1);

struct VellTestEnumStructure {
  uint32_t enumValue;
};
static_assert(sizeof(VellTestEnumStructure) == 4);
static_assert(sizeof(Matrix) == 64);

// Definitions, each ended by a record without a name.
extern const StructureFieldDescriptor kVellTestStructureFields[];
// Exported: the serialisation tests' fixture classes use it from the fixture module.
extern ZOR_API const StructureFieldDescriptor kVellTestMixedStructureFields[];
extern const StructureFieldDescriptor kVellTestBoolStructureFields[];
extern const StructureFieldDescriptor kVellTestEnumStructureFields[];
extern const StructureFieldDescriptor kVellTestMatrixFields[];
// The one-field definitions of the plain element types, by list name ("uint8" ... "string").
extern const StructureFieldDescriptor kVellTestUInt8Fields[];
extern const StructureFieldDescriptor kVellTestInt8Fields[];
extern const StructureFieldDescriptor kVellTestUInt16Fields[];
extern const StructureFieldDescriptor kVellTestInt16Fields[];
extern const StructureFieldDescriptor kVellTestUInt32Fields[];
extern const StructureFieldDescriptor kVellTestInt32Fields[];
extern const StructureFieldDescriptor kVellTestFloat32Fields[];
extern const StructureFieldDescriptor kVellTestFloat16Fields[];
extern const StructureFieldDescriptor kVellTestStringFields[];
