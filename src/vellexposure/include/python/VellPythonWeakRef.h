// vell.VellPythonWeakRef: a Python-visible weak reference with a death callback.
#pragma once

#include <Python.h>

#include "VellClass.h"

class VellPythonWeakRef : public IRoot, public IWeakRef {
  VELL_CLASS(VellPythonWeakRef, IRoot)

 public:
  VellPythonWeakRef();
  virtual ~VellPythonWeakRef();

  // The target is dying: forget it, then run the callback.
  void Clear(IWeakObject* dying) override;

  // Python __init__(obj): obj an engine object or None.
  PyObject* Init(IRoot* object);
  // The "object" property, and the "callback" property: a callable or None.
  static PyObject* GetObject(PyObject* self);
  static PyObject* GetCallback(PyObject* self);
  static PyObject* SetCallback(PyObject* self, PyObject* value);

  IWeakObject* GetTarget() const { return mTarget; }

 private:
  void Detach();

  IWeakObject* mTarget = nullptr;  // not locked
  PyObject* mCallback;             // called without arguments when the target dies
};

// The registration record of the module's class list (counted, itself weakly referencable).
ZOR_API const Ve::ClassRegistration& VellPythonWeakRefRegistration();
