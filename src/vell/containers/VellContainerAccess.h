// How the containers' Python entries (protocols and methods) reach the container behind a
// wrapper: one query per call, released at the end of the call.
#pragma once

#include <Python.h>

#include "IList.h"
#include "IVellDict.h"
#include "python/VellPyErrors.h"
#include "python/VellPythonObject.h"
#include "python/VellQueried.h"

namespace VellContainers {

// The wrapper's object, or null with the dead-wrapper error.
inline IRoot* ObjectOf(PyObject* self) {
  IRoot* object = reinterpret_cast<VellPythonObject*>(self)->mObj;
  if (!object) [[unlikely]]
    VellRaiseDeadWrapper();
  return object;
}

// The object of a wrapper value, else null (no error): None, other values, dead wrappers.
inline IRoot* ValueObject(PyObject* value) {
  return value && VellIsWrapper(value) ? reinterpret_cast<VellPythonObject*>(value)->mObj : nullptr;
}

// TypeError "Object of type '%s' is not a list or dictionary".
void RaiseNotAContainer(IRoot* object);
// The "dict" assertion, then the same TypeError.
void RaiseNotADict(IRoot* object);

// The container interface behind a wrapper; empty, with a Python error, when there is none.
template <class I, void (*Missing)(IRoot*)>
class ContainerOf : public VellQueried<I> {
 public:
  explicit ContainerOf(PyObject* self) : ContainerOf(ObjectOf(self)) {}

 private:
  explicit ContainerOf(IRoot* object) : VellQueried<I>(object) {
    if (object && !*this) [[unlikely]]
      Missing(object);
  }
};
using ListOf = ContainerOf<IList, RaiseNotAContainer>;
using DictOf = ContainerOf<IVellDict, RaiseNotADict>;

inline uint32_t FlagsOf(IList* list) {
  ListInfo info;
  return list->GetInfo(&info)->flags;
}

}  // namespace VellContainers
