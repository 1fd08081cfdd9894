// The per-class binding record: a class's Python type object and what the wrapper keeps for the
// class beside its reflection record. One per class, inside the storage the class builder seals
// at load (objectmodel/VellClassBuilder.cpp), so it lives for the process and never moves.
// A wrapper finds it from its type pointer with no look-up (the type object is the first
// member), the way nanobind finds its type data; the class record reaches it through pyType.
#pragma once

#include <Python.h>

#include <cstdint>
#include <deque>
#include <vector>

#include "VellReflection.h"
#include "python/VellBoundMethod.h"
#include "python/VellPythonObject.h"
#include "python/VellVarHandler.h"

namespace VellBinding {

// Direct readers and writers of the most common member types (null for the others).
using MemberReader = PyObject* (*)(const void* var);
using MemberWriter = bool (*)(void* var, PyObject* value);

// A name resolved in a class's index, ready for the common read and write.
struct Resolved {
  const VellRttiValue* value;
  const Ve::VarHandler* handler;  // members only
  MemberReader reader;            // members of the common types only
  MemberWriter writer;
  uint32_t memberOffset;
  VellFastMethod arrayForm;  // typed methods only
};

// Open addressing over interned name objects (each held by the table), power-of-two sized.
class NameTable {
 public:
  const Resolved* Find(PyObject* name) const {
    if (m_slots.empty()) return nullptr;
    for (size_t i = Hash(name) & m_mask;; i = (i + 1) & m_mask) {
      const Slot& s = m_slots[i];
      if (s.name == name) return &s.resolved;
      if (!s.name) return nullptr;
    }
  }

  void Insert(PyObject* name, const Resolved& resolved) {
    if ((m_count + 1) * 2 > m_slots.size()) Grow();
    for (size_t i = Hash(name) & m_mask;; i = (i + 1) & m_mask) {
      if (!m_slots[i].name) {
        Py_INCREF(name);
        m_slots[i] = Slot{name, resolved};
        ++m_count;
        return;
      }
    }
  }

 private:
  struct Slot {
    PyObject* name = nullptr;
    Resolved resolved{};
  };
  static size_t Hash(PyObject* p) {
    return (reinterpret_cast<uintptr_t>(p) >> 4) * 0x9E3779B97F4A7C15ull >> 20;
  }

  void Grow() {
    std::vector<Slot> old = std::move(m_slots);
    m_slots.assign(old.empty() ? 16 : old.size() * 2, Slot{});
    m_mask = m_slots.size() - 1;
    m_count = 0;
    for (const Slot& s : old)
      if (s.name) {
        Insert(s.name, s.resolved);
        Py_DECREF(s.name);  // Insert took its own
      }
  }

  std::vector<Slot> m_slots;
  size_t m_mask = 0;
  size_t m_count = 0;
};

struct ClassBinding {
  // The class's Python type; first, so that BindingOf is a cast. Zeroed by
  // ClassBuilderBase::Finish and filled by VellInitializePyType (both at load); made ready by
  // VellReadyClassType when the first object is wrapped.
  PyTypeObject type;
  // The protocol tables the type takes; written by VellInitializePyType (at load).
  VellPyTypeSetup setup = VellPyTypeSetup::Plain;
  // The fields below are written once by BindingFor when the class's first object is wrapped
  // (VellWrapObjectForPython), and only read after; info is null until then.
  const Ve::ClassInfo* info = nullptr;
  VellRttiType* rtti = nullptr;          // the class's name index
  bool pythonMethods = false;            // the class offers IPythonMethods
  PyMethodDef* getattrMethod = nullptr;  // the class's own __getattr__, __setattr__, __delattr__
  PyMethodDef* setattrMethod = nullptr;
  PyMethodDef* delattrMethod = nullptr;
  // Plain names learned on their first read or write (Learn, in VellAttributes.cpp).
  NameTable names;
  // The definitions behind the member descriptors of the type's dictionary, which carry the
  // members' docstrings; made by AddClassDocs when the type is made ready, never freed (a
  // deque: the descriptors point at its entries). Out of line: held inline, the larger record
  // slowed the common typed call by a measured 10 ns.
  std::deque<PyGetSetDef>* memberDefinitions = nullptr;
};

// The record of a class type (a type VellInitializePyType set up); no look-up.
inline ClassBinding* BindingOfType(PyTypeObject* type) {
  return reinterpret_cast<ClassBinding*>(type);
}
// The record of a wrapper's class; wrappers exist only after BindingFor filled it.
inline ClassBinding* BindingOf(VellPythonObject* self) {
  return BindingOfType(Py_TYPE(self));
}
// Fills the record on the class's first wrap (VellClassBinding.cpp); the record afterwards.
ClassBinding* BindingFor(const Ve::ClassInfo* info);

}  // namespace VellBinding
