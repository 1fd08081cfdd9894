// The per-class binding record's fill, when the class's first object is wrapped (the record
// itself: VellClassBinding.h).
#include "IVellClasses.h"
#include "python/VellBindingInternal.h"
#include "python/VellPythonInterfaces.h"

namespace VellBinding {

// The walk goes from the class up through its parents, so an interface listed only by a base
// counts too; a null info gives false.
bool OffersInterface(const Ve::ClassInfo* info, const Ve::IID& iid) {
  for (; info; info = info->parent)
    for (const Ve::InterfaceEntry* e = info->interfaces; e && e->iid; ++e)
      if (*e->iid == iid) return true;
  return false;
}

// A missing index, an unknown name and a name that is not a Python method all give null.
PyMethodDef* MethodOf(VellRttiType* rtti, const char* name) {
  const VellRttiValue* v = rtti ? rtti->Find(name) : nullptr;
  return v && v->mType == VellRttiValue::PyMethod ? v->method : nullptr;
}

ClassBinding* BindingFor(const Ve::ClassInfo* info) {
  ClassBinding* b = BindingOfType(info->pyType);
  // A set info marks the record as filled, so later wraps return here and keep what the first one
  // stored.
  if (b->info) return b;
  b->info = info;
  b->rtti = VeClasses ? VeClasses->GetRtti(info) : nullptr;
  b->pythonMethods = OffersInterface(info, IPythonMethods::IID());
  b->getattrMethod = MethodOf(b->rtti, "__getattr__");
  b->setattrMethod = MethodOf(b->rtti, "__setattr__");
  b->delattrMethod = MethodOf(b->rtti, "__delattr__");
  return b;
}

}  // namespace VellBinding
