// The test support classes: one member of every common kind (VellTestHelperAttributes), the
// same scalars as properties (VellTestHelperProperties), and one structure list per element
// kind (VellTestStructureLists). Published in `vell`; they carry no logic of their own.
#pragma once

#include <cstdint>
#include <string>

#include "VellClass.h"
#include "VellDict.h"
#include "VellList.h"
#include "VellSharedString.h"
#include "VellStructureList.h"
#include "VellTestStructures.h"

// The scalar and string members both helper classes begin with.
struct VellTestScalars {
  std::string myString;
  std::wstring myUnicode;
  bool myBool = false;
  int32_t myInt = 0;
  float myFloat = 0;
  double myDouble = 0;
  int64_t myInt64 = 0;
};

class VellTestHelperAttributes : public IRoot, public VellTestScalars {
  VELL_CLASS(VellTestHelperAttributes, IRoot)

 public:
  VellTestHelperAttributes();

  VellSharedStringT<char> sharedString;
  RootParentLockWR<VellListOf<VellTestHelperAttributes>> myVector{this};
  RootParentLockWR<VellDict> myDict{this};
  VellStructureListMember<VellTestStructure> myStructureList{this};
};

// The same members, not described to the object model: only its properties are.
class VellTestHelperProperties : public IRoot, public VellTestScalars {
  VELL_CLASS(VellTestHelperProperties, IRoot)
};

class VellTestStructureLists : public IRoot {
  VELL_CLASS(VellTestStructureLists, IRoot)

 public:
  VellTestStructureLists();

  VellStructureListMember<uint8_t> uint8{this};
  VellStructureListMember<int8_t> int8{this};
  VellStructureListMember<uint16_t> uint16{this};
  VellStructureListMember<int16_t> int16{this};
  VellStructureListMember<uint32_t> uint32{this};
  VellStructureListMember<int32_t> int32{this};
  VellStructureListMember<float> float32{this};
  VellStructureListMember<uint16_t> float16{this};  // half floats in 16-bit storage
  VellStructureListMember<VellSharedStringT<char>> string{this};
  VellStructureListMember<VellTestMixedStructure> mixed{this};
  VellStructureListMember<Matrix> matrix{this};
  VellStructureListMember<VellTestBoolStructure> boolean{this};      // published as "bool"
  VellStructureListMember<VellTestEnumStructure> enumeration{this};  // published as "enum"
};

using VellTestHelperAttributesObject = RootRefLockWR<VellTestHelperAttributes>;
using VellTestHelperPropertiesObject = RootRefLockWR<VellTestHelperProperties>;
using VellTestStructureListsObject = RootRefLockWR<VellTestStructureLists>;
