// How the containers' Python entries (protocols and methods) reach the container behind a
// wrapper: looked up once per call, and for the generic list straight from the wrapper's type.
#pragma once

#include <Python.h>

#include "IList.h"
#include "IVellDict.h"
#include "VellInterfacePart.h"
#include "VellList.h"
#include "python/VellPyErrors.h"
#include "python/VellPythonObject.h"
#include "python/VellQueried.h"

namespace VellContainers {

// Readies an iterator type of the containers on its first use.
inline bool ReadyIteratorType(PyTypeObject& type, const char* name, Py_ssize_t size,
                              destructor dealloc, iternextfunc next) {
  if (type.tp_flags & Py_TPFLAGS_READY) return true;
  type.tp_name = name;
  type.tp_basicsize = size;
  type.tp_flags = Py_TPFLAGS_DEFAULT;
  type.tp_dealloc = dealloc;
  type.tp_iter = PyObject_SelfIter;
  type.tp_iternext = next;
  return PyType_Ready(&type) == 0;
}

// The object of a wrapper value, else null (no error): None, other values, dead wrappers.
inline IRoot* ValueObject(PyObject* value) {
  return value && VellIsWrapper(value) ? reinterpret_cast<VellPythonObject*>(value)->mObj : nullptr;
}

// TypeError "Object of type '%s' is not a list or dictionary".
void RaiseNotAContainer(IRoot* object);
// The "dict" assertion, then the same TypeError.
void RaiseNotADict(IRoot* object);
// The "structureList" assertion, then the same TypeError.
void RaiseNotAStructureList(IRoot* object);

// The container interface behind a wrapper; empty, with a Python error, when there is none.
// Found in the class's tables (the wrapper's lock keeps the object for the call); a class that
// answers the interface only through its own QueryInterface is asked, and released after the
// call.
template <class I, void (*Missing)(IRoot*)>
class ContainerOf {
 public:
  explicit ContainerOf(PyObject* self) : ContainerOf(VellSelf(self)) {}

  explicit operator bool() const { return m_interface != nullptr; }
  I* operator->() const { return m_interface; }
  I* get() const { return m_interface; }

 private:
  explicit ContainerOf(IRoot* object)
      : m_interface(object ? static_cast<I*>(VellInterfacePart(object, I::IID())) : nullptr),
        m_queried(object && !m_interface ? object : nullptr) {
    if (!m_interface) [[unlikely]] {
      m_interface = m_queried.get();
      if (object && !m_interface) Missing(object);
    }
  }

  I* m_interface;
  VellQueried<I> m_queried;  // only for an interface the tables do not list
};
using ListOf = ContainerOf<IList, RaiseNotAContainer>;
using DictOf = ContainerOf<IVellDict, RaiseNotADict>;

// The generic list behind a live wrapper of `vell.List` (slices included), found from the
// wrapper's type alone; null for any other wrapper, which takes the general path.
inline VellList* PlainList(PyObject* self) {
  IRoot* object = reinterpret_cast<VellPythonObject*>(self)->mObj;
  if (Py_TYPE(self) != VellList::ClassType_()->pyType || !object) return nullptr;
  return static_cast<VellList*>(reinterpret_cast<IList*>(object));  // IList is its root part
}

inline uint32_t FlagsOf(IList* list) {
  ListInfo info;
  return list->GetInfo(&info)->flags;
}

}  // namespace VellContainers
