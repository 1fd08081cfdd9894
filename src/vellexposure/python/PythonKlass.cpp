// Deco classes. Python 3 classes inherit __repr__, __setattr__, __init__ and more from object,
// which the classes decos were made for never had: class attributes are looked up along the
// MRO without object, and a hook counts only when it is a Python function.
#include "PythonKlass.h"

#include <cstring>
#include <new>

#include "PyCpp.h"
#include "ZORMemory.h"
#include "VellObjectHeader.h"
#include "ZorAssert.h"
#include "python/VellDecoHooks.h"
#include "python/VellPyErrors.h"
#include "python/VellPyLog.h"
#include "python/VellPythonObject.h"

namespace {

// Handles attribute access for an object that carries a deco, working from the deco's class and
// its variable dictionary. Reads try GetAttr and later CallGetAttr; writes pass through PreSetAttr
// and then PostSetAttr. In these, *handled tells the caller whether the deco dealt with the
// request. ClassAttr is the class lookup beneath them, and BoundHook and CallHook run the class's
// own hook methods. The lambdas in kHooks forward to these methods and are installed at load.
constexpr char kTag[] = "PythonKlass";
constexpr Py_ssize_t kReprLimit = 160;

// A class attribute (borrowed), or null without an error.
PyObject* ClassAttr(PyObject* klass, PyObject* name) {
  // A klass that is not a type object has no MRO to walk, so it gets an ordinary attribute lookup.
  if (!PyType_Check(klass)) {
    PyObject* attr = PyObject_GetAttr(klass, name);
    if (!attr) PyErr_Clear();
    Py_XDECREF(attr);  // still held by the class
    return attr;
  }
  PyObject* mro = reinterpret_cast<PyTypeObject*>(klass)->tp_mro;
  if (!mro) return nullptr;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
    auto* base = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
    if (base == &PyBaseObject_Type || !base->tp_dict) continue;
    if (PyObject* attr = PyDict_GetItemWithError(base->tp_dict, name)) return attr;
    // PyDict_GetItemWithError returns null both for a missing name and for a failed lookup; only
    // the pending error tells them apart, and it ends the walk.
    if (PyErr_Occurred()) return nullptr;
  }
  return nullptr;
}

PyObject* ClassAttr(PyObject* klass, const char* name) {
  PyCpp::Ref key = PyCpp::Ref::Steal(PyUnicode_InternFromString(name));
  if (!key) {
    PyErr_Clear();
    return nullptr;
  }
  return ClassAttr(klass, key.get());
}

// The hook method of that name bound to the wrapper (new reference), or null: only a Python
// function counts.
PyObject* BoundHook(PyObject* klass, const char* name, PyObject* wrapper) {
  PyObject* function = ClassAttr(klass, name);
  if (!function || !PyFunction_Check(function)) return nullptr;
  return PyMethod_New(function, wrapper);
}

// Calls a bound hook; 0 when it returned a value, else -1 with its error.
int CallHook(PyObject* method, PyObject* args) {
  // Takes over both references, so callers can pass a fresh Py_BuildValue result directly. If
  // building it failed, args is null and that error is the one reported.
  PyCpp::Ref bound = PyCpp::Ref::Steal(method);
  PyCpp::Ref arguments = PyCpp::Ref::Steal(args);
  if (!arguments) return -1;
  PyCpp::Ref result = PyCpp::Ref::Steal(PyObject_Call(bound.get(), arguments.get(), nullptr));
  return result ? 0 : -1;
}

bool Declare(PyObject* klass, PyObject* vars, const char* attribute) {
  // The nearest declaration along the MRO is used alone: a subclass that declares its own list has
  // to repeat the names of its base.
  PyObject* names = ClassAttr(klass, attribute);
  if (!names || !PySequence_Check(names)) {
    PyErr_Format(PyExc_TypeError, "%s undeclared or not sequence.", attribute);
    return false;
  }
  PyCpp::Ref items = PyCpp::Ref::Steal(PySequence_Fast(names, attribute));
  if (!items) {
    // The error from PySequence_Fast is replaced, so a missing attribute and an unusable one give
    // the same message.
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "%s undeclared or not sequence.", attribute);
    return false;
  }
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.get()); ++i)
    if (PyDict_SetItem(vars, PySequence_Fast_ITEMS(items.get())[i], Py_None) < 0) return false;
  return true;
}

}  // namespace

PythonKlass::PythonKlass(PyObject* klassObject) : vars(PyDict_New()) {
  ZORAssert(klassObject, "klass", kTag);
  if (!vars || !klassObject) return;
  if (!Declare(klassObject, vars, "__persistvars__") ||
      !Declare(klassObject, vars, "__nonpersistvars__"))
    return;
  // Set last, because IsValid looks at klass alone. A class with __persistvars__ but no
  // __nonpersistvars__ returns above, and the destructor still releases the variables declared so
  // far.
  klass = Py_NewRef(klassObject);
}

PythonKlass::~PythonKlass() {
  Py_CLEAR(vars);
  Py_CLEAR(klass);
}

PyObject* PythonKlass::GetAttr(PyObject* nameObject, const char* name, bool* handled,
                               PyObject* wrapper) {
  *handled = true;
  if (name[0] == '_') {
    // This is the live dictionary, not a copy, so changes a script makes to it change the deco's
    // variables.
    if (std::strcmp(name, "__dict__") == 0) return Py_NewRef(vars);
    if (std::strcmp(name, "__class__") == 0) return Py_NewRef(klass);
  }
  if (PyObject* value = PyDict_GetItemWithError(vars, nameObject)) return Py_NewRef(value);
  if (PyErr_Occurred()) return nullptr;
  PyObject* attr = ClassAttr(klass, nameObject);
  // Null with *handled true means an error is pending; null with *handled false means that the
  // deco has no such attribute.
  if (!attr) {
    *handled = PyErr_Occurred() != nullptr;
    return nullptr;
  }
  if (!PyCallable_Check(attr)) return Py_NewRef(attr);
  // ClassAttr returns the raw class entry without running descriptors, so binding is done by hand.
  // An entry that is already a method is unwrapped first, to be bound to this wrapper instead of
  // its old self.
  return PyMethod_New(PyMethod_Check(attr) ? PyMethod_GET_FUNCTION(attr) : attr, wrapper);
}

PyObject* PythonKlass::CallGetAttr(PyObject* wrapper, const char* name, bool* handled) {
  PyCpp::Ref method = PyCpp::Ref::Steal(BoundHook(klass, "__getattr__", wrapper));
  *handled = static_cast<bool>(method);
  if (!method) return nullptr;
  return PyObject_CallFunction(method.get(), "(s)", name);
}

int PythonKlass::PreSetAttr(bool* handled, PyObject* wrapper, const char* name, PyObject* value,
                            int phase, bool noSetAttr) {
  PyCpp::Ref key = PyCpp::Ref::Steal(PyUnicode_FromString(name));
  if (!key) return -1;
  // A value released by the store may run code that takes the deco away.
  PyCpp::Ref held = PyCpp::Ref::Borrow(vars);
  if (phase == 0) {
    if (!noSetAttr) {
      // A __setattr__ or __delattr__ in the class takes over the whole write: nothing is stored
      // here, even for a declared variable, unless the hook does it.
      if (PyObject* hook = BoundHook(klass, value ? "__setattr__" : "__delattr__", wrapper)) {
        *handled = true;
        return CallHook(hook,
                        value ? Py_BuildValue("(sO)", name, value) : Py_BuildValue("(s)", name));
      }
    }
    // In phase 0 only existing variables are taken. With "hp" declared, writing it stores at once,
    // while an undeclared "x" returns 0 with *handled untouched, and is stored only if the call
    // comes again with phase 1.
    const int held = PyDict_Contains(vars, key.get());
    if (held < 0) return -1;
    if (!held) return 0;
  }
  *handled = true;
  // Deleting a name that is not among the variables raises KeyError, which can happen in phase 1,
  // where no check comes first.
  return value ? PyDict_SetItem(held.get(), key.get(), value)
               : PyDict_DelItem(held.get(), key.get());
}

int PythonKlass::PostSetAttr(PyObject* wrapper, const char* name, PyObject* value) {
  PyObject* hook = BoundHook(klass, value ? "OnSetAttr" : "OnDelAttr", wrapper);
  // A class without the hook counts as success, since the write itself is already done.
  if (!hook) return 0;
  return CallHook(hook, value ? Py_BuildValue("(sO)", name, value) : Py_BuildValue("(s)", name));
}

PyObject* PythonKlass::Repr() {
  PyObject* guidAttr = ClassAttr(klass, "__guid__");
  PyCpp::Ref guid =
      PyCpp::Ref::Steal(guidAttr ? PyObject_Str(guidAttr) : PyUnicode_FromString("none"));
  // A failed guid passes null on, so the single test below catches both failures with the error
  // still pending.
  PyCpp::Ref text = PyCpp::Ref::Steal(guid ? PyObject_Repr(vars) : nullptr);
  if (!text) return nullptr;
  // Text of 200 characters keeps its first 160 and gains the 14 of the suffix, 174 in all; the
  // suffix ends with the brace that the cut removed.
  if (PyUnicode_GET_LENGTH(text.get()) > kReprLimit) {
    PyCpp::Ref cut = PyCpp::Ref::Steal(PyUnicode_Substring(text.get(), 0, kReprLimit));
    text = PyCpp::Ref::Steal(cut ? PyUnicode_FromFormat("%U... truncated}", cut.get()) : nullptr);
    if (!text) return nullptr;
  }
  return PyUnicode_FromFormat("<deco, guid:%U vars:%U>", guid.get(), text.get());
}

// __copytodeco__ can only veto: a class without it counts as copyable, and a false value stops the
// copy. A missing __guid__ is logged and also gives null.
PyObject* PythonKlass::CopyableGuid() {
  PyObject* copy = ClassAttr(klass, "__copytodeco__");
  if (copy) {
    const int truth = PyObject_IsTrue(copy);
    if (truth <= 0) return nullptr;  // not copied (an error raised by the test is reported)
  }
  PyObject* guid = ClassAttr(klass, "__guid__");
  if (!guid) {
    VellPyLogError("__guid__ not set for copying deco class");
    return nullptr;
  }
  return Py_NewRef(guid);
}

PyObject* PythonKlass::GetPersistVars() {
  PyObject* names = ClassAttr(klass, "__persistvars__");
  // Without a declaration the result is the deco's own dictionary, not a copy, so whoever receives
  // it shares it with the source.
  if (!names) return Py_NewRef(vars);
  PyCpp::Ref items = PyCpp::Ref::Steal(PySequence_Fast(names, "__persistvars__"));
  if (!items) return nullptr;
  PyCpp::Ref result = PyCpp::Ref::Steal(PyDict_New());
  if (!result) return nullptr;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.get()); ++i) {
    PyObject* name = PySequence_Fast_ITEMS(items.get())[i];
    PyObject* value = PyDict_GetItemWithError(vars, name);
    if (!value && PyErr_Occurred()) return nullptr;
    // A declared name that was since deleted from the variables is left out: with "hp" and "mp"
    // declared and "mp" deleted, only "hp" is passed on.
    if (value && PyDict_SetItem(result.get(), name, value) < 0) return nullptr;
  }
  return result.release();
}

bool PythonKlass::CopyTo(IRoot*, IRoot* target) {
  // The deco may go while Python runs below (a script can replace the source's __klass__).
  PyCpp::Ref holdClass = PyCpp::Ref::Borrow(klass);
  PyCpp::Ref holdVars = PyCpp::Ref::Borrow(vars);
  PyCpp::Ref guid = PyCpp::Ref::Steal(CopyableGuid());
  // Null without an error means the deco is not to be copied, which is success; null with an error
  // is a failure.
  if (!guid) return !PyErr_Occurred();
  PyCpp::Ref persist = PyCpp::Ref::Steal(GetPersistVars());
  if (!persist) return false;
  PyCpp::Ref builtins = PyCpp::Ref::Steal(PyImport_ImportModule("builtins"));
  if (!builtins) return false;
  PyCpp::Ref wrapper = PyCpp::Ref::Steal(VellWrapObjectForPython(target));
  if (!wrapper) return false;
  PyCpp::Ref result = PyCpp::Ref::Steal(PyObject_CallMethod(
      builtins.get(), "CreateInstance", "O(OO)", guid.get(), wrapper.get(), persist.get()));
  return static_cast<bool>(result);
}

// ---- the hooks --------------------------------------------------------------------------

namespace {

PythonKlass* Deco(void* deco) {
  return static_cast<PythonKlass*>(deco);
}

void* Create(PyObject*, PyObject* value, bool* noClass) {
  void* block = ZORMallocWithTracking(sizeof(PythonKlass), kTag, __FILE__, __LINE__);
  if (!block) {
    PyErr_NoMemory();
    return nullptr;
  }
  // The object is constructed in a tracked block, so it must end through Destroy, which runs the
  // destructor by hand and frees the block, and never through delete. A deco whose class was
  // refused is still returned, with *noClass set, and still has to be destroyed.
  auto* deco = new (block) PythonKlass(value);
  *noClass = !deco->IsValid();
  return deco;
}

void Destroy(void* deco) {
  // Releasing the class or the variables may run Python: the caller's error stays pending.
  const VellPyErrorKeeper callersError;
  Deco(deco)->~PythonKlass();
  ZORFreeWithTracking(deco);
}

const VellDecoHooks kHooks = [] {
  VellDecoHooks h;
  h.getAttr = [](void* d, PyObject* self, PyObject* nameObject, const char* name, bool* handled) {
    return Deco(d)->GetAttr(nameObject, name, handled, self);
  };
  h.getAttrFallback = [](void* d, PyObject* self, const char* name, bool* handled) {
    return Deco(d)->CallGetAttr(self, name, handled);
  };
  h.preSet = [](void* d, PyObject* self, const char* name, PyObject* value, bool noSetAttr,
                VellPreSetPhase phase, bool* handled) {
    // PreSetAttr compares the phase with 0, so the enumerator for the call before the native
    // tables must have that value.
    return Deco(d)->PreSetAttr(handled, self, name, value, static_cast<int>(phase), noSetAttr);
  };
  h.postSet = [](void* d, PyObject* self, const char* name, PyObject* value) {
    return Deco(d)->PostSetAttr(self, name, value);
  };
  h.klass = [](void* d) { return Py_NewRef(Deco(d)->klass); };
  h.create = Create;
  h.destroy = Destroy;
  h.repr = [](void* d) { return Deco(d)->Repr(); };
  h.copy = [](IRoot* source, IRoot* destination) {
    void** header = VellGetObjectHeader(source);
    // An object without a header, or with an empty first word, has no deco; there is nothing to
    // copy and that counts as success.
    return !header || !header[0] || Deco(header[0])->CopyTo(source, destination);
  };
  return h;
}();

}  // namespace

void InstallPythonKlassHooks() {
  VellSetDecoHooks(kHooks);
}

namespace {
// Installs the hooks during static initialisation. Objects in one source file are initialised in
// the order of their definitions, so s_install has to stay below kHooks; above it, an unfilled
// table would be installed.
struct Install {
  Install() { InstallPythonKlassHooks(); }
} s_install;
}  // namespace
