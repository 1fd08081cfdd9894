// A member as a text reader resolved it once for a class: the reader base's HandleProperty
// without its lookup, for readers that meet the same member names object after object. Plans
// live for one read or creation (the reader's settings cannot change during it).
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "IRootReader.h"
#include "VellReflection.h"
#include "python/VellPythonInterfaces.h"
#include "serialisation/SerialisationTexts.h"

struct ReaderPlannedMember {
  std::string name;                       // up to the first NUL, as the base names members
  const Ve::VarEntry* entry = nullptr;    // null: the class has no such member
  int32_t partOffset = 0;
};

inline ReaderPlannedMember PlanReaderMember(IRootReaderBase& reader, const char* name,
                                            const Ve::ClassInfo* info) {
  ReaderPlannedMember planned;
  planned.name = name;
  planned.entry = reader.FindEntry(name, info, planned.partOffset);
  return planned;
}

[[noreturn, gnu::cold, gnu::noinline]] inline void ThrowUnplannedMember(const std::string& name) {
  throw InvalidAttributeException(std::string(SerialisationText::kInvalidAttribute) + name);
}

// HandleProperty without its lookup: the same failures, through the base's own body (whose
// frame is the only one a nesting level adds, as HandleProperty's is).
[[gnu::always_inline]] inline void ReadPlannedMember(IRootReaderBase& reader,
                                                     const ReaderPlannedMember& planned,
                                                     IRoot* object, INotify* notifyTarget) {
  const Ve::VarEntry* entry = planned.entry;
  if (entry == nullptr) ThrowUnplannedMember(planned.name);
  reader.HandleEntry(planned.name.c_str(), object,
                     IRootReaderBase::MemberAddress(object, entry, planned.partOffset), entry,
                     notifyTarget);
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
