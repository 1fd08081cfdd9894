// A deco: the Python class a script attached to one object through "__klass__", with the
// instance variables it keeps for that object. Lives in the object's header word 0, so it
// outlives any wrapper of the object; installed as the wrapper's deco hooks at load.
#pragma once

#include <Python.h>

#include "IRoot.h"

class PythonKlass {
 public:
  // Declares every name of "__persistvars__" and "__nonpersistvars__" with None; a class without
  // both sequences leaves the deco invalid, with TypeError "%s undeclared or not sequence.".
  explicit PythonKlass(PyObject* klass);
  ~PythonKlass();
  PythonKlass(const PythonKlass&) = delete;
  PythonKlass& operator=(const PythonKlass&) = delete;

  bool IsValid() const { return klass != nullptr; }

  // The wrapper's read, before everything else: "__dict__", "__class__", a variable, then a
  // class attribute (callables bound to the wrapper).
  PyObject* GetAttr(PyObject* nameObject, const char* name, bool* handled, PyObject* wrapper);
  // The class's __getattr__, after the native tables.
  PyObject* CallGetAttr(PyObject* wrapper, const char* name, bool* handled);
  // The write hook: phase 0 before the native tables (the class's __setattr__/__delattr__
  // unless noSetAttr), phase 1 when they have no such member (into the variables).
  int PreSetAttr(bool* handled, PyObject* wrapper, const char* name, PyObject* value, int phase,
                 bool noSetAttr);
  // OnSetAttr / OnDelAttr after a write.
  int PostSetAttr(PyObject* wrapper, const char* name, PyObject* value);
  PyObject* Repr();
  // Re-creates this deco on the copy's target through builtins.CreateInstance(guid,
  // (target, persistent vars)); a deco that is not copied succeeds without doing anything.
  bool CopyTo(IRoot* source, IRoot* target);

  PyObject* klass = nullptr;  // owned; null while invalid
  PyObject* vars = nullptr;   // the instance dictionary, owned

 private:
  // The guid of a copyable deco (new reference), or null without error when not copyable.
  PyObject* CopyableGuid();
  // The variables a copy takes (new reference), or null.
  PyObject* GetPersistVars();
};

// The deco hooks, installed at load (python/VellDecoHooks.h).
void InstallPythonKlassHooks();
