// The per-class binding: what the wrapper keeps per class beside the class's record, made when
// the class's first object is wrapped.
#include "IVellClasses.h"
#include "python/VellBindingInternal.h"
#include "python/VellPythonInterfaces.h"

namespace VellBinding {

std::unordered_map<PyTypeObject*, ClassBinding*>& Bindings() {
  static auto* bindings = new std::unordered_map<PyTypeObject*, ClassBinding*>;
  return *bindings;
}

bool OffersInterface(const Ve::ClassInfo* info, const Ve::IID& iid) {
  for (; info; info = info->parent)
    for (const Ve::InterfaceEntry* e = info->interfaces; e && e->iid; ++e)
      if (*e->iid == iid) return true;
  return false;
}

PyMethodDef* MethodOf(VellRttiType* rtti, const char* name) {
  const VellRttiValue* v = rtti ? rtti->Find(name) : nullptr;
  return v && v->mType == VellRttiValue::PyMethod ? v->method : nullptr;
}

ClassBinding* BindingFor(const Ve::ClassInfo* info) {
  auto& bindings = Bindings();
  auto found = bindings.find(info->pyType);
  if (found != bindings.end()) return found->second;
  auto* b = new ClassBinding;
  b->info = info;
  b->rtti = VeClasses ? VeClasses->GetRtti(info) : nullptr;
  b->pythonMethods = OffersInterface(info, IPythonMethods::IID());
  b->getattrMethod = MethodOf(b->rtti, "__getattr__");
  b->setattrMethod = MethodOf(b->rtti, "__setattr__");
  b->delattrMethod = MethodOf(b->rtti, "__delattr__");
  bindings.emplace(info->pyType, b);
  return b;
}

}  // namespace VellBinding
