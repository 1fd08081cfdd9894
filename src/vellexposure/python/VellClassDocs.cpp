// A class type's docstrings: its dictionary gets a descriptor for each member and property of
// the class and its parents (the first of a name wins, as in the name index), with the
// description of its reflection record, and one for each Python method the class's name index
// answers (its own, its parents', its interfaces'), so that help() lists them. The member
// descriptors answer through the wrapper's own chains: a name reached through the type (help,
// or object.__getattribute__) reads and writes exactly what o.name does; the method
// descriptors call as a bound method does.
#include "IVellClasses.h"
#include "PyCpp.h"
#include "python/VellBindingInternal.h"

namespace VellBinding {

namespace {

PyObject* GetThroughChain(PyObject* self, void* name) {
  return WrapperGetAttr(self, static_cast<PyObject*>(name));
}

int SetThroughChain(PyObject* self, PyObject* value, void* name) {
  return WrapperSetAttr(self, static_cast<PyObject*>(name), value);
}

const char* DocOf(const char* description) {
  return description && *description ? description : nullptr;
}

// Adds the descriptor unless the dictionary already has the name (a slot wrapper, or a
// derived class's entry of the same name).
bool AddOnce(PyObject* dict, PyObject* name, PyObject* descriptor) {
  PyCpp::Ref owned = PyCpp::Ref::Steal(descriptor);
  return owned && PyDict_SetDefault(dict, name, owned.get()) != nullptr;
}

}  // namespace

bool AddClassDocs(PyTypeObject* type, const Ve::ClassInfo* info) {
  ClassBinding* b = BindingOfType(type);
  PyObject* dict = type->tp_dict;
  if (!b->memberDefinitions) b->memberDefinitions = new std::deque<PyGetSetDef>;
  for (const Ve::ClassInfo* c = info; c; c = c->parent) {
    for (const Ve::VarEntry* m = c->members; m && m->name; ++m) {
      if (m->editflags & Ve::EditHidden) continue;
      // The closure is the interned name the chains look up; it lives as long as the type.
      PyObject* name = PyUnicode_InternFromString(m->name);
      if (!name) return false;
      b->memberDefinitions->push_back(
          PyGetSetDef{m->name, GetThroughChain, SetThroughChain, DocOf(m->description), name});
      if (!AddOnce(dict, name, PyDescr_NewGetSet(type, &b->memberDefinitions->back())))
        return false;
    }
  }
  // The index holds the interfaces' methods too (the binding adds their tables before it
  // readies the published types).
  VellRttiType* rtti = VeClasses ? VeClasses->GetRtti(info) : nullptr;
  if (!rtti) {
    PyErr_NoMemory();
    return false;
  }
  for (const char* methodName : rtti->MethodNames()) {
    PyCpp::Ref name = PyCpp::Ref::Steal(PyUnicode_InternFromString(methodName));
    if (!name ||
        !AddOnce(dict, name.get(), VellNewMethodDescriptor(type, rtti->Find(methodName)->method)))
      return false;
  }
  PyType_Modified(type);
  return true;
}

}  // namespace VellBinding
