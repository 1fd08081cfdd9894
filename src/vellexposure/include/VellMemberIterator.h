// Walks the persisted members of a class description, most derived class first, then up
// through the parents.
#pragma once

#include <cstdint>

#include "IRoot.h"
#include "VellReflection.h"
#include "VellSmartPtr.h"
#include "ZorExport.h"

class VellMemberIterator {
 public:
  // Over the object's class, holding a lock on it; a null object is at its end at once.
  ZOR_API explicit VellMemberIterator(IRoot* object);
  // Over a class description without an object.
  ZOR_API explicit VellMemberIterator(const Ve::ClassInfo* info);
  VellMemberIterator(const VellMemberIterator&) = default;
  VellMemberIterator& operator=(const VellMemberIterator&) = default;

  bool Eof() const { return m_entry == nullptr; }
  const Ve::VarEntry* GetVarEntry() const { return m_entry; }
  const Ve::ClassInfo* GetClassInfo() const { return m_info; }
  // Asserts "!Eof()" at the end.
  ZOR_API const Ve::VarEntry* GetVarEntryChecked() const;
  uint32_t GetBaseOffset() const { return m_baseOffset; }

  // The current member's address in object (the iterated object when null); null without one.
  ZOR_API void* GetVar(IRoot* object = nullptr) const;

  // False, at the end, when fewer than n wanted members remain.
  ZOR_API bool Advance(int32_t n);
  VellMemberIterator& operator++() {
    Advance(1);
    return *this;
  }

  // Passes over the members equal to the same member of defaults; returns how many.
  ZOR_API int32_t CompareRemaining(IRoot* defaults);

  // Also select members flagged EditIterate.
  void SetIncludeIterateFlag(bool include) { m_include20 = include; }

 private:
  void Start();
  void MoveNext();
  bool NextClass();
  bool IsWanted() const;

  bool m_filter = true;
  bool m_include20 = false;
  VellSmartPtr<IRoot> m_object;
  uint32_t m_baseOffset = 0;
  const Ve::ClassInfo* m_info = nullptr;
  const Ve::VarEntry* m_entry = nullptr;
};
