// Assignment helpers for IRoot slots.
#include "VellSmartPtr.h"

// Both helpers acquire the new object before unlocking the old one, so assigning a slot the object
// it already holds cannot release it in between. The slot stays null during that Unlock.
IRoot* VellPtrAssign(IRoot** slot, IRoot* object) {
  if (object != nullptr) {
    object->Lock();
  }
  if (IRoot* old = *slot) {
    *slot = nullptr;
    old->Unlock();
  }
  *slot = object;
  return object;
}

void* VellQIPtrAssign(IRoot** slot, IRoot* source, const Ve::IID& iid, VELLQIOPT options) {
  IRoot* old = *slot;
  *slot = nullptr;
  void* result = nullptr;
  if (source != nullptr && !source->QueryInterface(iid, &result, options)) {
    result = nullptr;
  }
  if (old != nullptr) {
    old->Unlock();
  }
  *slot = static_cast<IRoot*>(result);
  return result;
}
