// vell.VellPythonWeakRef.
#include "python/VellPythonWeakRef.h"

#include "python/VellPyCall.h"
#include "python/VellPyErrors.h"
#include "python/VellScriptCallback.h"

VellPythonWeakRef::VellPythonWeakRef() : mCallback(Py_NewRef(Py_None)) {}

VellPythonWeakRef::~VellPythonWeakRef() {
  Detach();
  Py_CLEAR(mCallback);
}

void VellPythonWeakRef::Detach() {
  if (IWeakObject* target = std::exchange(mTarget, nullptr)) target->RemoveWeakRef(this);
}

void VellPythonWeakRef::Clear(IWeakObject*) {
  mTarget = nullptr;
  if (!mCallback || !PyCallable_Check(mCallback)) return;
  // The dying object's owner may be in the middle of its own error handling.
  const VellPyErrorKeeper ownersError;
  // A failing callback is reported here, where it happens, not left pending for whatever
  // Python call comes next.
  VellScriptCallback(mCallback).CallVoid();
}

PyObject* VellPythonWeakRef::Init(IRoot* object) {
  Detach();
  if (!object) Py_RETURN_NONE;
  void* found = nullptr;
  if (!object->QueryInterface(IWeakObject::IID(), &found, VELLQI_SILENT)) {
    PyErr_SetString(PyExc_TypeError, "VellPythonWeakRef expects IWeakObject support");
    return nullptr;
  }
  mTarget = static_cast<IWeakObject*>(found);
  mTarget->AddWeakRef(this);
  mTarget->Unlock();  // the reference holds no lock
  Py_RETURN_NONE;
}

PyObject* VellPythonWeakRef::GetObject(PyObject* self) {
  VellPythonWeakRef* ref = VellSelf<VellPythonWeakRef>(self);
  if (!ref) return nullptr;
  if (!ref->mTarget) Py_RETURN_NONE;
  return VellWrapObjectForPython(ref->mTarget);
}

PyObject* VellPythonWeakRef::GetCallback(PyObject* self) {
  VellPythonWeakRef* ref = VellSelf<VellPythonWeakRef>(self);
  return ref ? Py_NewRef(ref->mCallback ? ref->mCallback : Py_None) : nullptr;
}

// A callback that could never be called is refused here, not skipped when the target dies.
PyObject* VellPythonWeakRef::SetCallback(PyObject* self, PyObject* value) {
  VellPythonWeakRef* ref = VellSelf<VellPythonWeakRef>(self);
  if (!ref) return nullptr;
  if (value != Py_None && !PyCallable_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "callback must be callable or None");
    return nullptr;
  }
  Py_XSETREF(ref->mCallback, Py_NewRef(value));
  Py_RETURN_NONE;
}

namespace {

const Ve::FunctionSignature& InitSignature() {
  static const Ve::FunctionSignature signature = [] {
    Ve::FunctionSignature s;
    s.rtype = "None";
    s.parameters[0] = "IRoot | None";
    s.count = 1;
    return s;
  }();
  return signature;
}

}  // namespace

VELL_DEFINE_CLASS(VellPythonWeakRef, "vell", "VellPythonWeakRef",
                  "VellPythonWeakRef(obj) -> creates a new VellPythonWeakRef object\n  holding a "
                  "weak reference to "
                  "'obj'.") {
  c.Method("__init__", VellTypedMethod<&VellPythonWeakRef::Init>,
           "Construct a VellPythonWeakRef to the given object.\n:param obj: object to create "
           "reference to",
           &InitSignature());
  c.Property("object", Ve::VarObjectRef, &VellPythonWeakRef::GetObject, nullptr, Ve::EditRead,
             "Gets the object referenced, or None if it has died.")
      .Kind(&IRoot::IID());
  // A property over the held reference (type 11, like the member it stands for), so that the
  // value is checked before it is stored.
  c.Property("callback", Ve::VarPyObject, &VellPythonWeakRef::GetCallback,
             &VellPythonWeakRef::SetCallback, Ve::EditReadWrite,
             "Python callable that is called when the object dies");
}

const Ve::ClassRegistration& VellPythonWeakRefRegistration() {
  static const Ve::ClassRegistration registration =
      VELL_CLASS_REGISTRATION(RootRefLockWR<VellPythonWeakRef>, 0);
  return registration;
}
