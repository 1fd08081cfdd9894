// The classes a text reader meets by name, looked up in the registry once per read: documents
// name the same few classes over and over.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

#include "IVellClasses.h"
#include "VellReflection.h"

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

  void Clear() {
    m_classes.clear();
    m_last = nullptr;
    m_lastName = {};
  }

 private:
  std::unordered_map<std::string, Class> m_classes;
  std::string_view m_lastName;  // a key of m_classes
  const Class* m_last = nullptr;
};
