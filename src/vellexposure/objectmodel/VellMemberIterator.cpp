// Member iteration over a class chain, most derived class first.
#include "VellMemberIterator.h"

#include "VellRootAdapters.h"
#include "ZorAssert.h"
#include "python/VellVarHandler.h"

// Walks the member table of a class and then those of its parents, each table ending at an entry
// with a null name. Start and MoveNext both rely on NextClass to cross from one table to the next;
// it adds up m_baseOffset on the way, which GetVar needs to map an entry into an object. A null
// m_entry marks the end.
VellMemberIterator::VellMemberIterator(IRoot* object) : m_object(object) {
  if (object != nullptr) {
    m_info = object->ClassType();
    Start();
  }
}

VellMemberIterator::VellMemberIterator(const Ve::ClassInfo* info) : m_info(info) {
  if (info != nullptr) {
    Start();
  }
}

void VellMemberIterator::Start() {
  m_entry = m_info->members;
  if (m_entry->name == nullptr && !NextClass()) {
    return;
  }
  if (m_filter && !IsWanted()) {
    MoveNext();
  }
}

bool VellMemberIterator::IsWanted() const {
  const uint32_t wanted = m_include20 ? (Ve::EditPersist | Ve::EditIterate) : Ve::EditPersist;
  return (m_entry->editflags & wanted) != 0;
}

// Past the end of a table: on to the parent's first entry (skipping empty tables), or the end.
bool VellMemberIterator::NextClass() {
  while (m_entry->name == nullptr) {
    if (m_info->parent == nullptr) {
      m_entry = nullptr;
      return false;
    }
    // parentOffset belongs to the class being left, so it is added before m_info moves on. With
    // offsets 16 and then 8, the grandparent's entries are mapped with a base of 24.
    m_baseOffset += m_info->parentOffset;
    m_info = m_info->parent;
    m_entry = m_info->members;
  }
  return true;
}

void VellMemberIterator::MoveNext() {
  do {
    ++m_entry;
    if (m_entry->name == nullptr && !NextClass()) {
      return;
    }
  } while (m_filter && !IsWanted());
}

const Ve::VarEntry* VellMemberIterator::GetVarEntryChecked() const {
  ZORAssert(!Eof(), "!Eof()", "VellMemberIterator");
  return m_entry;
}

void* VellMemberIterator::GetVar(IRoot* object) const {
  IRoot* target = object ? object : m_object.get();
  if (target == nullptr || m_entry == nullptr) {
    return nullptr;
  }
  return VeMapMemberOffset(target, m_entry, m_info, m_baseOffset);
}

bool VellMemberIterator::Advance(int32_t n) {
  // An n of zero moves nothing and just tells whether an entry is left.
  for (int32_t i = 0; i < n; ++i) {
    if (Eof()) {
      return false;
    }
    MoveNext();
  }
  return !Eof();
}

// Counts members equal to those of defaults and stops, without moving past it, at the first that
// differs or has no handler.
int32_t VellMemberIterator::CompareRemaining(IRoot* defaults) {
  if (defaults == nullptr) {
    return 0;
  }
  ZORAssert(m_object, "m_object", "VellMemberIterator");
  int32_t skipped = 0;
  while (!Eof()) {
    const Ve::VarHandler* handler = Ve::GetVarHandler(m_entry->type);
    if (handler == nullptr || !handler->Compare(m_entry, GetVar(), GetVar(defaults))) {
      break;
    }
    ++skipped;
    MoveNext();
  }
  return skipped;
}
