// Structure lists: typed, contiguous element arrays described field by field. The field
// descriptor and its type code, the change callback, and the list's interface.
#pragma once

#include <cstdint>

#include "IRoot.h"
#include "VellReflection.h"

// Bits 0-2 of a type code.
enum class StructureFieldKind : uint32_t {
  Int8 = 0,
  Int16 = 1,
  Int32 = 2,
  Float16 = 3,
  Float32 = 4,
  SharedString = 5,  // one VellSharedStringT<char>
  MatrixRow = 6,     // four floats
  Bool = 7,
};
inline constexpr uint32_t StructureFieldUnsigned = 8;  // bit 3: integer kinds are unsigned
inline constexpr uint32_t kStructureFieldKindMask = 7;
inline constexpr uint32_t kStructureFieldCountMask = 0x1E0;  // bits 5-8: components - 1
inline constexpr uint32_t kStructureFieldCountShift = 5;

// A type code of kind, signedness and component count (1 to 16).
constexpr uint32_t StructureFieldCode(StructureFieldKind kind, uint32_t components = 1,
                                      bool isUnsigned = false) {
  return static_cast<uint32_t>(kind) | (isUnsigned ? StructureFieldUnsigned : 0) |
         ((components - 1) << kStructureFieldCountShift);
}
constexpr uint32_t StructureFieldComponents(uint32_t code) {
  return ((code & kStructureFieldCountMask) >> kStructureFieldCountShift) + 1;
}
constexpr StructureFieldKind StructureFieldKindOf(uint32_t code) {
  return static_cast<StructureFieldKind>(code & kStructureFieldKindMask);
}
// Bits 4 and 9-31 mean nothing: a code that sets them is refused by every reader.
constexpr bool StructureFieldCodeValid(uint32_t code) {
  return (code & ~(kStructureFieldKindMask | StructureFieldUnsigned | kStructureFieldCountMask)) ==
         0;
}
// Bytes per component of each kind.
inline constexpr uint32_t kStructureComponentSize[8] = {1, 2, 4, 2, 4, 8, 16, 1};

// One field of an element; a table ends with a record whose name is null.
struct StructureFieldDescriptor {
  const char* name;
  uint32_t typeCode;
  uint32_t offset;                 // of the first component from the element's start
  const Ve::VarChooser* choosers;  // the field's named values, or null
};

// The number of named records before the terminator.
constexpr int32_t StructureFieldCount(const StructureFieldDescriptor* table) {
  int32_t count = 0;
  while (table[count].name) ++count;
  return count;
}

class IVellStructureList;

enum class StructureListEvent : int32_t {
  Inserted = 0,  // the caller's value, its new position
  Removed = 1,   // a copy of the removed element, valid only during the call; its old position
  Cleared = 2,   // null, 0
  Changed = 3,   // the element in the list, its position
};

// Told of insertions, removals, clearing and explicit changes; the list does not own it.
class StructureListChangeCallback {
 public:
  virtual void OnChange(int32_t event, const void* element, int32_t index,
                        IVellStructureList* list) = 0;

 protected:
  ~StructureListChangeCallback() = default;
};

class IVellStructureList : public IRoot {
 public:
  VELL_INTERFACE_ID(IVellStructureList)

  virtual const StructureFieldDescriptor* GetStructureDefinition() = 0;
  virtual int32_t GetFieldCount() = 0;
  virtual int32_t GetElementSize() = 0;
  virtual int32_t Count() = 0;
  // Null when the list has no default element.
  virtual const void* GetDefaultValue() = 0;
  // No index is checked by these: 0 <= index < Count (Insert: <= Count).
  virtual void* GetAt(int32_t index) = 0;
  virtual bool Append(const void* element) = 0;
  virtual bool Insert(int32_t index, const void* element) = 0;
  virtual bool RemoveAt(int32_t index) = 0;
  virtual void Clear() = 0;
  virtual void Resize(int32_t count) = 0;
  virtual void NotifyChanged(int32_t index) = 0;
  virtual StructureListChangeCallback* SetChangeCallback(StructureListChangeCallback* callback) = 0;

 protected:
  ~IVellStructureList() = default;
};
