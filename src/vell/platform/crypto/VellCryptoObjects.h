// The Python objects of vell.crypto (CryptProv, CryptKey, CryptHash: one handle each) and the
// helpers its functions share.
#pragma once

#include <Python.h>

#include <cstdint>

#include "ZorExport.h"

enum class VellCryptoKind { Provider, Key, Hash };

struct VellCryptoObject {
  PyObject_HEAD uint32_t handle;
  // The verification context's shared objects: releasing them clears only the object.
  bool shared;
};

PyTypeObject* VellCryptProvType();
PyTypeObject* VellCryptKeyType();
PyTypeObject* VellCryptHashType();
bool VellCryptoAddTypes(PyObject* module);

// A new object holding handle (it takes ownership); on failure the handle is released.
PyObject* VellCryptoWrap(VellCryptoKind kind, uint32_t handle);
// The handle of an object of its type; 0 with ValueError set when released.
uint32_t VellCryptoHandle(PyObject* object);
// For the "or None" arguments: *handle is 0 for None; false with TypeError set otherwise.
bool VellCryptoOptionalHandle(PyObject* object, VellCryptoKind kind, uint32_t* handle);
// Raises the vell.win32 class of the thread's last error with the call's name; null.
PyObject* VellCryptoRaise(const char* name);
