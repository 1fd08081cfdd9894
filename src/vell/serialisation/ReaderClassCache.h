// The classes a text reader meets by name, looked up in the registry once per read, and the
// interfaces their objects offer: documents name the same few classes over and over.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "IVellClasses.h"
#include "IVellObjectProxy.h"
#include "VellReflection.h"
#include "python/VellCopier.h"
#include "python/VellPythonInterfaces.h"
#include "python/VellQueried.h"

class ReaderClassCache {
 public:
  struct Class {
    Ve::Clsid clsid;
    Ve::ClassFactory factory = nullptr;
    bool known = false;  // the registry has the name
  };

  const Class& Named(std::string_view name) {
    if (m_last && name == m_lastName) return *m_last;
    auto found = m_classes.find(std::string(name));
    if (found == m_classes.end()) {
      Class entry;
      entry.known = VeClasses->GetClsidByName(entry.clsid, "vell", std::string(name).c_str());
      const Ve::ClassRegistration* registration =
          entry.known ? VeClasses->FindRegistration(entry.clsid) : nullptr;
      entry.factory = registration ? registration->factory : nullptr;
      found = m_classes.emplace(std::string(name), entry).first;
    }
    m_lastName = found->first;
    m_last = &found->second;
    return found->second;
  }

  // A new instance with one reference, or null when the class makes none.
  static IRoot* Create(const Class& entry) {
    void* out = nullptr;
    if (entry.factory)
      return entry.factory(IRoot::IID(), &out) ? static_cast<IRoot*>(out) : nullptr;
    return VeClasses->CreateInstance(entry.clsid, IRoot::IID(), &out) ? static_cast<IRoot*>(out)
                                                                      : nullptr;
  }

  // Which of the reading interfaces objects of a class offer (asked once per class).
  struct Traits {
    bool proxy = false;
    bool initialize = false;
    bool notify = false;
  };
  const Traits& TraitsOf(IRoot* object) {
    const Ve::ClassInfo* info = object->ClassType();
    if (info == m_lastTraitsClass) return *m_lastTraits;
    auto [it, added] = m_traits.try_emplace(info);
    if (added) {
      it->second.proxy = static_cast<bool>(VellQueried<IVellObjectProxy>{object});
      it->second.initialize = static_cast<bool>(VellQueried<IInitialize>{object});
      it->second.notify = static_cast<bool>(VellQueried<INotify>{object});
    }
    m_lastTraitsClass = info;
    m_lastTraits = &it->second;
    return it->second;
  }

  // The member lookup of the reader base, remembered per class in the order the input names
  // the members: objects of one class list them alike, so the next name is tried first.
  template <class Lookup>
  const Ve::VarEntry* Member(const char* name, const Ve::ClassInfo* info, int32_t& partOffset,
                             Lookup lookup) {
    // Members of one object come one after the other: the class met last is asked first.
    if (info != m_lastMembersClass) {
      m_lastMembers = &m_members[info];
      m_lastMembersClass = info;
    }
    Members& members = *m_lastMembers;
    const size_t count = members.found.size();
    for (size_t tried = 0; tried < count; ++tried) {
      const size_t at = (members.next + tried) % count;
      if (members.found[at].name == name) {
        members.next = at + 1;
        partOffset += members.found[at].partOffset;
        return members.found[at].entry;
      }
    }
    int32_t offset = 0;
    const Ve::VarEntry* entry = lookup(name, info, offset);
    members.found.push_back({name, entry, offset});
    members.next = members.found.size();
    partOffset += offset;
    return entry;
  }

  void Clear() {
    m_members.clear();
    m_traits.clear();
    m_classes.clear();
    m_last = nullptr;
    m_lastName = {};
    m_lastTraitsClass = nullptr;
    m_lastTraits = nullptr;
    m_lastMembersClass = nullptr;
    m_lastMembers = nullptr;
  }

 private:
  std::unordered_map<std::string, Class> m_classes;
  std::unordered_map<const Ve::ClassInfo*, Traits> m_traits;
  struct FoundMember {
    std::string name;
    const Ve::VarEntry* entry;  // null: the class has no such member
    int32_t partOffset;
  };
  struct Members {
    std::vector<FoundMember> found;
    size_t next = 0;
  };
  std::unordered_map<const Ve::ClassInfo*, Members> m_members;
  std::string_view m_lastName;  // a key of m_classes
  const Class* m_last = nullptr;
  // The entries of the class met last (the maps' nodes do not move).
  const Ve::ClassInfo* m_lastTraitsClass = nullptr;
  const Traits* m_lastTraits = nullptr;
  const Ve::ClassInfo* m_lastMembersClass = nullptr;
  Members* m_lastMembers = nullptr;
};

// Whether the object offers the interface (asked quietly).
inline bool ReaderOffers(IRoot* object, const Ve::IID& iid) {
  void* part = nullptr;
  if (!object->QueryInterface(iid, &part, VELLQI_SILENT) || !part) return false;
  static_cast<IRoot*>(part)->Unlock();
  return true;
}
