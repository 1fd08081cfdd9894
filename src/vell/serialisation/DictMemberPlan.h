// What the dictionary reader does with each key a class's dicts name, settled once per call:
// descriptions repeat the same keys for every object of a class, mostly as the same (interned)
// str objects, so a key is found by its address and only a new key object is compared as text.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "PyObjectPtr.h"
#include "serialisation/ReaderMemberPlan.h"

struct DictPlannedKey {
  enum class Kind : uint8_t { Skip, Metadata, Member };
  PyObjectPtr key;  // the str last seen with this text (held so its address stays its own)
  Kind kind = Kind::Member;
  ReaderPlannedMember member;  // its name is the key's text up to the first NUL
};

// The keys of one class in the order its dicts name them: the next key is tried first.
class DictClassPlan {
 public:
  DictPlannedKey* ByKey(PyObject* key) {
    const size_t count = m_keys.size();
    for (size_t tried = 0; tried < count; ++tried) {
      const size_t at = m_next + tried < count ? m_next + tried : m_next + tried - count;
      if (m_keys[at]->key.get() == key) return Take(at);
    }
    return nullptr;
  }

  // A key object not met before with the text of one that was: it stands for the text now.
  DictPlannedKey* ByName(PyObject* key, const char* name) {
    for (size_t at = 0; at < m_keys.size(); ++at) {
      if (m_keys[at]->member.name != name) continue;
      m_keys[at]->key = PyObjectPtr(key, PyObjectPtr::NewReference);
      return Take(at);
    }
    return nullptr;
  }

  DictPlannedKey& Add(DictPlannedKey planned) {
    m_keys.push_back(std::make_unique<DictPlannedKey>(std::move(planned)));
    return *Take(m_keys.size() - 1);
  }

 private:
  DictPlannedKey* Take(size_t at) {
    m_next = at + 1 == m_keys.size() ? 0 : at + 1;
    return m_keys[at].get();
  }

  // Each on its own: a nested read may add a key while one is in use.
  std::vector<std::unique_ptr<DictPlannedKey>> m_keys;
  size_t m_next = 0;
};

using DictMemberPlans = ReaderClassPlans<DictClassPlan>;
