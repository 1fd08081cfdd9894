// CryptProv, CryptKey and CryptHash: made only by the module's functions; deallocation
// releases a handle still held without reporting errors.
#include "platform/crypto/VellCryptoObjects.h"

#include "PlatformCrypto.h"
#include "platform/VellWin32.h"

namespace {

// Implements the Python objects that each carry one crypto handle. The number of a VellCryptoKind
// indexes the info, type and method tables alike, so all of them must keep the order provider,
// key, hash. VellCryptoAddTypes has to run before VellCryptoWrap can make objects. A handle then
// lives in its object until Release or deallocation, and 0 marks one that is gone. An object
// flagged as shared never releases its handle, it only forgets it.
struct KindInfo {
  const char* typeName;
  const char* methodName;
  const char* methodDoc;
  const char* releasedText;
  const char* callName;
};

constexpr KindInfo kKinds[] = {
    {"vell.crypto.CryptProv", "Release", "Release context", "CryptProv released",
     "CryptReleaseContext"},
    {"vell.crypto.CryptKey", "Destroy", "Release handle", "CryptKey destroyed", "CryptDestroyKey"},
    {"vell.crypto.CryptHash", "Destroy", "Destroy hash", "CryptHash destroyed", "CryptDestroyHash"},
};

// Filled by VellCryptoAddTypes and kept from then on; the argument checks compare against these
// pointers.
PyTypeObject* s_types[3] = {nullptr, nullptr, nullptr};

// Compares exact types, which is enough because the types do not allow subclasses.
VellCryptoKind KindOf(PyObject* object) {
  for (int i = 0; i < 3; ++i) {
    if (Py_TYPE(object) == s_types[i]) return static_cast<VellCryptoKind>(i);
  }
  return VellCryptoKind::Provider;
}

bool ReleaseHandle(VellCryptoKind kind, uint32_t handle) {
  switch (kind) {
    case VellCryptoKind::Provider:
      return PlatformCrypto::ReleaseContext(handle, 0);
    case VellCryptoKind::Key:
      return PlatformCrypto::DestroyKey(handle);
    case VellCryptoKind::Hash:
      return PlatformCrypto::DestroyHash(handle);
  }
  return false;
}

void Dealloc(PyObject* self) {
  auto* object = reinterpret_cast<VellCryptoObject*>(self);
  // The kind is found through the type, so this comes before the memory is freed. The result is
  // ignored, as a deallocator has no caller to raise to.
  if (object->handle != 0 && !object->shared) ReleaseHandle(KindOf(self), object->handle);
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  // Instances of heap types hold a reference to their type, which has to be given back after the
  // free.
  Py_DECREF(type);
}

// Serves as both Release and Destroy. A second call does nothing; a failed one keeps the handle,
// so it can be tried again.
PyObject* Release(PyObject* self, PyObject*) {
  auto* object = reinterpret_cast<VellCryptoObject*>(self);
  VellCryptoKind kind = KindOf(self);
  if (object->handle != 0) {
    if (!object->shared && !ReleaseHandle(kind, object->handle)) {
      return VellCryptoRaise(kKinds[static_cast<int>(kind)].callName);
    }
    object->handle = 0;
  }
  Py_RETURN_NONE;
}

PyMethodDef s_methods[3][2] = {
    {{"Release", Release, METH_NOARGS, "Release context"}, {nullptr, nullptr, 0, nullptr}},
    {{"Destroy", Release, METH_NOARGS, "Release handle"}, {nullptr, nullptr, 0, nullptr}},
    {{"Destroy", Release, METH_NOARGS, "Destroy hash"}, {nullptr, nullptr, 0, nullptr}},
};

// The slots may sit on the stack because they are read during creation, but the method table must
// be static since the type keeps pointing to it.
PyTypeObject* MakeType(int index) {
  PyType_Slot slots[] = {
      {Py_tp_dealloc, reinterpret_cast<void*>(Dealloc)},
      {Py_tp_methods, s_methods[index]},
      {Py_tp_doc, const_cast<char*>("")},
      {0, nullptr},
  };
  PyType_Spec typeSpec = {kKinds[index].typeName, sizeof(VellCryptoObject), 0,
                          Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
  return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&typeSpec));
}

}  // namespace

PyTypeObject* VellCryptProvType() {
  return s_types[0];
}
PyTypeObject* VellCryptKeyType() {
  return s_types[1];
}
PyTypeObject* VellCryptHashType() {
  return s_types[2];
}

bool VellCryptoAddTypes(PyObject* module) {
  static const char* names[] = {"CryptProv", "CryptKey", "CryptHash"};
  for (int i = 0; i < 3; ++i) {
    // Types are made once and reused, so a repeated call leaves existing objects valid.
    if (s_types[i] == nullptr) s_types[i] = MakeType(i);
    if (s_types[i] == nullptr ||
        PyModule_AddObjectRef(module, names[i], reinterpret_cast<PyObject*>(s_types[i])) != 0)
      return false;
  }
  return true;
}

// Takes over the handle even on failure: if no object can be made, it is released here and callers
// must not do so again.
PyObject* VellCryptoWrap(VellCryptoKind kind, uint32_t handle) {
  PyTypeObject* type = s_types[static_cast<int>(kind)];
  auto* object = type != nullptr ? PyObject_New(VellCryptoObject, type) : nullptr;
  if (object == nullptr) {
    ReleaseHandle(kind, handle);
    return nullptr;
  }
  // PyObject_New leaves these fields uninitialised, and Dealloc reads both.
  object->handle = handle;
  object->shared = false;
  return reinterpret_cast<PyObject*>(object);
}

// The cast is unchecked, so the object must already be known to be one of the three types. A
// result of 0 comes with a ValueError.
uint32_t VellCryptoHandle(PyObject* object) {
  auto* crypto = reinterpret_cast<VellCryptoObject*>(object);
  if (crypto->handle == 0) {
    PyErr_SetString(PyExc_ValueError, kKinds[static_cast<int>(KindOf(object))].releasedText);
  }
  return crypto->handle;
}

// None is a success with handle 0. False means an exception is set, for a wrong type or a released
// object, so callers must test the result and not the handle.
bool VellCryptoOptionalHandle(PyObject* object, VellCryptoKind kind, uint32_t* handle) {
  *handle = 0;
  if (object == Py_None) return true;
  if (Py_TYPE(object) != s_types[static_cast<int>(kind)]) {
    PyErr_SetString(PyExc_TypeError, kind == VellCryptoKind::Key
                                         ? "CryptKey object or None expected"
                                         : "CryptHash object or None expected");
    return false;
  }
  *handle = VellCryptoHandle(object);
  return *handle != 0;
}

PyObject* VellCryptoRaise(const char* name) {
  return RaiseWin32Error(name, 0);
}
