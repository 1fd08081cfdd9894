// An interface of an object, taken by a silent query and released when the scope ends: the one
// form of the query-then-Unlock pair in the binding (the wrapper's files and the copier).
#pragma once

#include "IRoot.h"

template <class I>
class VellQueried {
 public:
  // A null object, or one that does not offer I, gives an empty guard.
  explicit VellQueried(IRoot* object) {
    void* out = nullptr;
    if (object && object->QueryInterface(I::IID(), &out, VELLQI_SILENT))
      m_interface = static_cast<I*>(out);
  }
  ~VellQueried() {
    if (m_interface) m_interface->Unlock();
  }
  VellQueried(const VellQueried&) = delete;
  VellQueried& operator=(const VellQueried&) = delete;

  explicit operator bool() const { return m_interface != nullptr; }
  I* operator->() const { return m_interface; }
  I* get() const { return m_interface; }

 private:
  I* m_interface = nullptr;
};
