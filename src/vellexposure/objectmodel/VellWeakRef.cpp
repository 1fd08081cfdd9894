// Native weak references.
#include "VellWeakRef.h"

// Ties a weak reference to its target by registering it through the target's IWeakObject
// interface. Assign detaches from the old target first and stores the new one only once
// registered, so a target without that interface leaves m_target null.
void VellWeakRefBase::Detach() {
  IRoot* target = m_target;
  m_target = nullptr;
  if (target == nullptr) {
    return;
  }
  IWeakObject* weak = nullptr;
  if (target->QueryInterface(IWeakObject::IID(), reinterpret_cast<void**>(&weak), VELLQI_SILENT)) {
    weak->RemoveWeakRef(this);
    weak->Unlock();
  }
}

void VellWeakRefBase::Assign(IRoot* target) {
  Detach();
  if (target == nullptr) {
    return;
  }
  IWeakObject* weak = nullptr;
  if (target->QueryInterface(IWeakObject::IID(), reinterpret_cast<void**>(&weak), VELLQI_SILENT)) {
    weak->AddWeakRef(this);
    m_target = target;
    weak->Unlock();
  }
}
