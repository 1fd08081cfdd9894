// A member as a text reader resolved it once for a class: the reader base's HandleProperty
// without its lookup, for readers that meet the same member names object after object. Plans
// live for one read or creation (the reader's settings cannot change during it).
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "ICustomPersist.h"
#include "IRootReader.h"
#include "VellReflection.h"
#include "python/VellPythonInterfaces.h"
#include "python/VellQueried.h"
#include "serialisation/SerialisationTexts.h"

struct ReaderPlannedMember {
  std::string name;                       // up to the first NUL, as the base names members
  const Ve::VarEntry* entry = nullptr;    // null: the class has no such member
  int32_t partOffset = 0;
  VellPropertyHandler handler = nullptr;  // null for a type code without one
};

inline ReaderPlannedMember PlanReaderMember(IRootReaderBase& reader, const char* name,
                                            const Ve::ClassInfo* info) {
  ReaderPlannedMember planned;
  planned.name = name;
  planned.entry = reader.FindEntry(name, info, planned.partOffset);
  if (planned.entry) planned.handler = VellGetPropertyHandler(planned.entry->type);
  return planned;
}

// What HandleProperty does once it has found the entry, with the same failures. A frame of
// its own, as HandleProperty's: nested objects repeat the caller's frame at every level.
[[gnu::noinline]] inline void ReadPlannedMember(IRootReaderBase& reader, const ReaderPlannedMember& planned,
                              IRoot* object, INotify* notifyTarget) {
  const Ve::VarEntry* entry = planned.entry;
  if (entry == nullptr)
    throw InvalidAttributeException(std::string(SerialisationText::kInvalidAttribute) +
                                    planned.name);
  void* member = IRootReaderBase::MemberAddress(object, entry, planned.partOffset);
  if (entry->type == Ve::VarCustomPersist) {
    if (VellQueried<ICustomPersist> persist{object})
      reader.ReadBinaryBlock(persist.get(), entry->name);
  } else {
    if (planned.handler == nullptr)
      throw IRootReaderException(std::string(SerialisationText::kInvalidAttributeType) +
                                 planned.name);
    try {
      planned.handler(&reader, member, entry);
    } catch (const IRootReaderException& e) {
      throw IRootReaderException(planned.name + ": " + e.what());
    }
  }
  if (notifyTarget && (entry->editflags & Ve::EditNotify)) notifyTarget->OnMemberChanged(member);
}

// The plans of the classes met in one read, the class met last asked first.
template <class Plan>
class ReaderClassPlans {
 public:
  Plan& Of(const Ve::ClassInfo* info) {
    if (info != m_lastClass) {
      m_last = &m_plans[info];
      m_lastClass = info;
    }
    return *m_last;
  }

  void Clear() {
    m_plans.clear();
    m_lastClass = nullptr;
    m_last = nullptr;
  }

 private:
  std::unordered_map<const Ve::ClassInfo*, Plan> m_plans;  // nodes do not move
  const Ve::ClassInfo* m_lastClass = nullptr;
  Plan* m_last = nullptr;
};
