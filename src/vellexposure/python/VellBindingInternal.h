// Internal to the binding (not part of the exported interface): what the wrapper's files
// share. The per-class binding record and its name table, the deco slot look-up, the interface
// query, and the entry points one file hands to another.
#pragma once

#include <Python.h>

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "IVellClasses.h"
#include "VellReflection.h"
#include "python/VellBoundMethod.h"
#include "python/VellDecoHooks.h"
#include "python/VellPyCall.h"
#include "python/VellPythonObject.h"
#include "python/VellVarHandler.h"

namespace VellBinding {

// ---- values (VellVarHandlers.cpp) --------------------------------------------------------

// Direct readers and writers of the most common member types (null for the others).
using MemberReader = PyObject* (*)(const void* var);
using MemberWriter = bool (*)(void* var, PyObject* value);
MemberReader ReaderFor(int32_t type);
MemberWriter WriterFor(const Ve::VarEntry* entry);
bool StoreValue(const Ve::VarHandler* handler, const Ve::VarEntry* entry, void* var,
                PyObject* value);

// ---- the per-class binding (VellClassBinding.cpp) ------------------------------------------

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

// What the wrapper keeps per class, beside the class's record.
struct ClassBinding {
  const Ve::ClassInfo* info = nullptr;
  VellRttiType* rtti = nullptr;
  bool pythonMethods = false;  // the class offers IPythonMethods
  PyMethodDef* getattrMethod = nullptr;
  PyMethodDef* setattrMethod = nullptr;
  PyMethodDef* delattrMethod = nullptr;
  NameTable names;
};

ClassBinding* BindingFor(const Ve::ClassInfo* info);
std::unordered_map<PyTypeObject*, ClassBinding*>& Bindings();

// The binding of a wrapper's type; wrappers exist only after their binding was made.
inline ClassBinding* BindingOf(VellPythonObject* self) {
  static PyTypeObject* lastType = nullptr;
  static ClassBinding* lastBinding = nullptr;
  PyTypeObject* type = Py_TYPE(self);
  if (type != lastType) {
    auto found = Bindings().find(type);
    lastBinding = found != Bindings().end() ? found->second : BindingFor(self->mObj->ClassType());
    lastType = type;
  }
  return lastBinding;
}

// ---- the wrapper registry and the deco slots (VellWrapperRegistry.cpp) --------------------

extern size_t s_decoCount;
extern VellDecoHooks s_deco;
void AddDecoSlot(void** header);
void RemoveDecoSlot(void** header);
// The wrapper type's tp_dealloc: the object is unlocked and forgotten, the block kept for reuse.
void WrapperDealloc(PyObject* selfObject);
// The object model's hooks into the registry (set when the common type is made).
void InstallObjectHooks();

inline void** HeaderOf(IRoot* root) {
  return (root->IsAutomatic() & VELL_AUTOMATIC) ? nullptr : reinterpret_cast<void**>(root) - 2;
}

inline void* DecoOf(IRoot* root) {
  if (s_decoCount == 0)  // no object has a deco: the common case costs no header look-up
    return nullptr;
  void** header = HeaderOf(root);
  return header ? header[0] : nullptr;
}

// A silent interface query; the caller releases with Unlock.
template <class I>
I* Query(IRoot* root) {
  void* out = nullptr;
  return root->QueryInterface(I::IID(), &out, VELLQI_SILENT) ? static_cast<I*>(out) : nullptr;
}

// ---- attributes (VellAttributes.cpp) ---------------------------------------------------

PyObject* WrapperGetAttr(PyObject* selfObject, PyObject* nameObject);
int WrapperSetAttr(PyObject* selfObject, PyObject* nameObject, PyObject* value);
PyObject* MemberNames(VellPythonObject* self, bool hasDeco);
PyObject* MethodNames(ClassBinding* b);

// Native answers (IPythonMethods, property getters and setters, the class's own hooks) that
// fail without a Python error still raise one, as every native function at this boundary does.
inline PyObject* Leave(PyObject* result) {
  return result ? result : PyThunkLeave(nullptr);
}
inline int LeaveWrite(int result) {
  if (result < 0 && !PyErr_Occurred()) PyThunkLeave(nullptr);
  return result;
}

}  // namespace VellBinding
