// Interfaces through which engine classes extend their wrappers, and the change notice the
// attribute write and the copier call.
#pragma once

#include <Python.h>

#include "IRoot.h"

// Answers attribute reads, writes and repr before the class's tables do.
class IPythonMethods : public IRoot {
 public:
  VELL_INTERFACE_ID(IPythonMethods)

  virtual void OnWrapperRelease() = 0;
  // A new reference, or null; *handled says whether the name was answered.
  virtual PyObject* GetAttr(const char* name, bool* handled) = 0;
  // value null = delete. True on success.
  virtual bool SetAttr(const char* name, PyObject* value, bool* handled) = 0;
  virtual PyObject* Repr(bool* handled) = 0;

 protected:
  ~IPythonMethods() = default;
};

// Told after a member flagged "notify" changed; false refuses the change.
class INotify : public IRoot {
 public:
  VELL_INTERFACE_ID(INotify)

  virtual bool OnMemberChanged(void* member) = 0;

 protected:
  ~INotify() = default;
};
