// The calls the wrapper makes into an object's deco (its Python class extension, header
// word 0). The deco classes fill these in; until they do, no object has a deco.
#pragma once

#include <Python.h>

#include <cstdint>

#include "IRoot.h"
#include "ZorExport.h"

// The two moments a write asks the deco before anything is stored.
enum class VellPreSetPhase : int32_t {
  BeforeTables = 0,  // before the class's tables are searched
  NameNotFound = 1,  // the tables have no member of that name
};

struct VellDecoHooks {
  // Read: a new reference when the deco answered the name (*handled). The name comes as the
  // caller's str too, so a look-up in the deco's variables needs no new key.
  PyObject* (*getAttr)(void* deco, PyObject* self, PyObject* nameObject, const char* name,
                       bool* handled) = nullptr;
  // The deco class's __getattr__ bound to the wrapper; *handled false when it has none.
  PyObject* (*getAttrFallback)(void* deco, PyObject* self, const char* name,
                               bool* handled) = nullptr;
  // Write, asked before the tables (BeforeTables) and again when they have no such member
  // (NameNotFound): a non-zero result ends the write with that result; *handled means the
  // deco stored it.
  int (*preSet)(void* deco, PyObject* self, const char* name, PyObject* value, bool noSetAttr,
                VellPreSetPhase phase, bool* handled) = nullptr;
  // After a write: its result (0 success, -1 failure).
  int (*postSet)(void* deco, PyObject* self, const char* name, PyObject* value) = nullptr;
  // "__klass__": the deco's class object, a new reference.
  PyObject* (*klass)(void* deco) = nullptr;
  // A new deco from a Python class (null with an error when it cannot be built; *noClass
  // when it was built without a class object).
  void* (*create)(PyObject* self, PyObject* value, bool* noClass) = nullptr;
  void (*destroy)(void* deco) = nullptr;
  // Appended to the repr, a new str reference.
  PyObject* (*repr)(void* deco) = nullptr;
  // Re-creates the source's deco on the destination of a copy; false fails the copy.
  bool (*copy)(IRoot* source, IRoot* destination) = nullptr;
};

ZOR_API void VellSetDecoHooks(const VellDecoHooks& hooks);
// The deco's answer for name on the wrapper self (null, *handled false, when it has none).
ZOR_API PyObject* VellDecoGetAttr(void* deco, PyObject* self, const char* name, bool* handled);
ZOR_API const VellDecoHooks& VellGetDecoHooks();
// The copier's deco step (false when the deco classes cannot copy one).
ZOR_API bool VellCopyDeco(IRoot* source, IRoot* destination);
// Objects that currently have a deco (the hot paths skip the header look-up while it is 0).
ZOR_API size_t VellDecoObjectCount();
