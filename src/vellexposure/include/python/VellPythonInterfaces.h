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

// The number protocol of a class's wrapper.
class IPythonNumeric : public IRoot {
 public:
  VELL_INTERFACE_ID(IPythonNumeric)

  enum Operation : int32_t { Add = 1, Subtract = 2, Multiply = 3, Divide = 4, Negative = 21 };

  // True when handled; *result is then a new reference.
  virtual bool BinaryOp(int32_t operation, IRoot* other, PyObject** result) = 0;
  virtual bool UnaryOp(int32_t operation, PyObject** result) = 0;
  // *converted: a new reference to the other operand in a form this object takes, or null.
  virtual void Coerce(PyObject* other, PyObject** converted) = 0;

 protected:
  ~IPythonNumeric() = default;
};
