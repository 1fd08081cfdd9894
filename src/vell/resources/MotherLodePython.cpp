// What scripts see of the registry: `vell.motherLode`, its listings, insertion and lookup by
// key, and the budget. The type is not published; calling it gives the live singleton.
#include <Python.h>

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <iterator>

#include "PlatformFile.h"
#include "VellWeakRef.h"
#include "python/VellModuleRegistry.h"
#include "python/VellPyErrors.h"
#include "python/VellPyCall.h"
#include "python/VellPythonObject.h"
#include "python/VellPythonWeakRef.h"
#include "resources/MotherLode.h"
#include "streams/VellPathArgument.h"

namespace {

PyObject* GetBudget(PyObject* self) {
  MotherLode* registry = VellSelf<MotherLode>(self);
  return registry ? PyLong_FromLong(registry->GetMaxMemUsage()) : nullptr;
}

PyObject* SetBudget(PyObject* self, PyObject* value) {
  MotherLode* registry = VellSelf<MotherLode>(self);
  int32_t budget = 0;
  // The value is converted before the registry is touched, so one that does not convert leaves the
  // budget as it was. Setting a smaller budget can release cached objects before this call
  // returns.
  if (!registry || !VellExtractArgumentImpl(value, budget, 0)) return nullptr;
  registry->SetMaxMemUsage(budget);
  Py_RETURN_NONE;
}

// A list built from the visited items; null (the list dropped) when an item fails.
template <class Fill>
PyObject* ListOf(Fill&& fill) {
  // The fill function hands over one new reference for each item, or null when making the item
  // failed. It cannot be stopped midway, so after a failure the remaining items are still made,
  // then dropped without being appended.
  PyObject* list = PyList_New(0);
  if (!list) return nullptr;
  bool ok = true;
  fill([&](PyObject* item) {
    ok = ok && item && PyList_Append(list, item) == 0;
    // PyList_Append takes a reference of its own, so the item's first reference is dropped whether
    // or not it was appended; the X form lets a null item through.
    Py_XDECREF(item);
  });
  if (!ok) Py_CLEAR(list);
  return list;
}

PyObject* KeyObject(std::wstring_view key) {
  // The length is passed explicitly because a view need not end in a NUL.
  return PyUnicode_FromWideChar(key.data(), static_cast<Py_ssize_t>(key.size()));
}

PyObject* ItemTuple(std::wstring_view key, IRoot* object) {
  PyObject* name = KeyObject(key);
  // A null at one step skips the later ones, so the first Python error is the one reported.
  // PyTuple_Pack adds its own references, which is why both parts are dropped below on success as
  // well as on failure.
  PyObject* value = name ? VellWrapObjectForPython(object) : nullptr;
  PyObject* item = value ? PyTuple_Pack(2, name, value) : nullptr;
  Py_XDECREF(name);
  Py_XDECREF(value);
  return item;
}

// The key of LookupAsWeakRef as unicode: bytes strictly as UTF-8, anything else as str().
bool KeyArgument(PyObject* value, std::wstring& key) {
  // Bytes that are not valid UTF-8 fail here with the decoder's error. PyObject_Str can run a
  // script's own __str__, so callers should convert the key before they take any unlocked pointer
  // from the registry.
  PyObject* text = PyBytes_Check(value) ? PyUnicode_DecodeUTF8(PyBytes_AS_STRING(value),
                                                               PyBytes_GET_SIZE(value), "strict")
                                        : PyObject_Str(value);
  if (!text) return false;
  Py_ssize_t length = 0;
  // Asking for the length keeps NUL characters inside the key: "a\0b" stays three characters here,
  // where the MotherLodeKey conversion stops at "a".
  wchar_t* wide = PyUnicode_AsWideCharString(text, &length);
  Py_DECREF(text);
  if (!wide) return false;
  key.assign(wide, static_cast<size_t>(length));
  PyMem_Free(wide);
  return true;
}

}  // namespace

bool VellExtractArgumentImpl(PyObject* value, MotherLodeKey& out, int32_t index) {
  // The view points into the str itself, so the str must outlive the key until Wide() has made its
  // copy. Leaving widened false is what tells Wide() that there is still work to do.
  if (MotherLodeLatin1Key(value, out.latin1)) {
    out.isLatin1 = true;
    return true;
  }
  // Like any wide-string argument: the characters up to the first NUL.
  out.widened = true;
  // The strict comparison admits at most 127 characters, leaving one of the 128 places spare.
  // Longer strs, and values that are not strs, take the general conversion into heap below.
  if (PyUnicode_Check(value) && PyUnicode_IS_READY(value) &&
      PyUnicode_GET_LENGTH(value) < Py_ssize_t(std::size(out.buffer))) {
    if (!VellCopyUnicodeToWide(value, out.buffer)) return false;
    out.text =
        std::wstring_view(out.buffer, wcsnlen(out.buffer, size_t(PyUnicode_GET_LENGTH(value))));
    return true;
  }
  if (!VellExtractArgumentImpl(value, out.heap, index)) return false;
  // As with buffer above, text now views storage inside this same key, so a copied or moved key
  // would still point at the first one's characters.
  out.text = out.heap;
  return true;
}

std::wstring_view MotherLodeKey::Wide() const {
  // Later calls return the same view, which lasts as long as the key.
  if (widened) return text;
  widened = true;
  wchar_t* target = buffer;
  // No terminator is written, so exactly 128 characters still fit the buffer; 129 go to the heap.
  if (latin1.size() > std::size(buffer)) {
    heap.resize(latin1.size());
    target = heap.data();
  }
  MotherLodeWidenLatin1(latin1, target);
  text = std::wstring_view(target, latin1.size());
  return text;
}

PyObject* MotherLode::PyKeys() {
  return ListOf([&](auto append) {
    ForEachEntry([&](std::wstring_view key, IRoot*, bool) { append(KeyObject(key)); });
  });
}

// Values come in slot order, as keys do, so the two listings match up item by item only while
// nothing changes the table in between.
PyObject* MotherLode::PyValues() {
  return ListOf([&](auto append) {
    ForEachEntry(
        [&](std::wstring_view, IRoot* object, bool) { append(VellWrapObjectForPython(object)); });
  });
}

PyObject* MotherLode::PyItems(PyObject* self, PyObject* args) {
  MotherLode* registry = VellSelf<MotherLode>(self);
  if (!registry || !PyArg_ParseTuple(args, ":items")) return nullptr;
  return ListOf([&](auto append) {
    registry->ForEachEntry(
        [&](std::wstring_view key, IRoot* object, bool) { append(ItemTuple(key, object)); });
  });
}

int32_t MotherLode::PySize() {
  return static_cast<int32_t>(EntryCount());
}

PyObject* MotherLode::PyNWeak(PyObject* self, PyObject* args) {
  MotherLode* registry = VellSelf<MotherLode>(self);
  if (!registry || !PyArg_ParseTuple(args, ":nWeak")) return nullptr;
  // An entry that the cache keeps sits on exactly one of the two lists, so what remains are the
  // live ones: 10 entries with 3 cached and 2 pending give 5.
  return PyLong_FromSize_t(registry->EntryCount() - registry->CachedAndPendingCount());
}

VellOrFailure<> MotherLode::PyInsert(const MotherLodeKey& key, IRoot* object) {
  if (!object) return {"Null object not allowed"};
  // Passes replace as true, so a script may insert under a key already in use, and marks the entry
  // as cacheable.
  if (!Insert(key.Wide(), object, true, nullptr, 1)) return {"Failed to insert object"};
  return {};
}

PyObject* MotherLode::PyLookupAsWeakRef(PyObject* self, PyObject* args) {
  MotherLode* registry = VellSelf<MotherLode>(self);
  PyObject* argument = nullptr;
  if (!registry || !PyArg_ParseTuple(args, "O:LookupAsWeakRef", &argument)) return nullptr;
  std::wstring key;
  if (!KeyArgument(argument, key)) return nullptr;
  // FindObject is used instead of Lookup because it takes no lock and leaves the entry's cache
  // state alone. The pointer is therefore borrowed, and must not be kept beyond the weak reference
  // made from it.
  IRoot* object = registry->FindObject(key);
  if (!object) {
    if (registry->verbose)
      registry->Log(ZOR::LOGTYPE_INFO, "Lookup failed for %s", PlatformWideToNative(key).c_str());
    Py_RETURN_NONE;
  }
  VellSmartPtr<VellPythonWeakRef> ref;
  if (!VeClasses ||
      !VeClasses->CreateInstance(VellPythonWeakRef::Clsid(), VellPythonWeakRef::IID(), ref.AsOut()))
    return PyErr_NoMemory();
  // Init's result only tells success from failure: its reference is dropped at once, and null
  // passes on the error Init left.
  PyObject* done = ref->Init(object);
  if (!done) return nullptr;
  Py_DECREF(done);
  // The smart pointer lets go on return; from then on the wrapper's lock keeps the weak reference
  // object.
  return VellWrapObjectForPython(ref->GetRoot());
}

void MotherLode::PyClear() {
  Clear();
}

void MotherLode::PyClearCached() {
  ClearCached();
}

bool MotherLode::PyDelete(const MotherLodeKey& key) {
  return Delete(key.Wide());
}

// Lists settled entries only, oldest first. Pending ones, whose size is still unknown, show up
// neither here nor in GetNonCachedKeys, so the two listings together can be shorter than size().
PyObject* MotherLode::PyGetCachedKeys(PyObject* self, PyObject* args) {
  MotherLode* registry = VellSelf<MotherLode>(self);
  if (!registry || !PyArg_ParseTuple(args, ":GetCachedKeys")) return nullptr;
  return ListOf([&](auto append) {
    registry->ForEachCachedKey([&](std::wstring_view key) { append(KeyObject(key)); });
  });
}

PyObject* MotherLode::PyGetNonCachedKeys(PyObject* self, PyObject* args) {
  MotherLode* registry = VellSelf<MotherLode>(self);
  if (!registry || !PyArg_ParseTuple(args, ":GetNonCachedKeys")) return nullptr;
  return ListOf([&](auto append) {
    registry->ForEachEntry([&](std::wstring_view key, IRoot*, bool live) {
      if (!live) return;
      PyObject* text = KeyObject(key);
      if (!text) {
        PyErr_Clear();
        PyErr_SetString(PyExc_AssertionError, "Key should be Unicode");
      }
      // A null text is passed on deliberately: it makes ListOf drop the list, where skipping it
      // would return a list while an exception is set.
      append(text);
    });
  });
}

namespace {

// Lookup, typed (basestring) -> IRoot, written as its array form, which bound calls take: the
// typed binding's steps (count, convert, call, the failure text) in one function. The call
// holds no lock of its own on the registry: a key converts without running Python, and a
// lookup releases nothing but the cache's reference to an object the caller then holds.
PyObject* LookupFast(PyObject* self, PyObject* const* args, Py_ssize_t count) {
  MotherLode* registry = VellSelf<MotherLode>(self);
  if (!registry || !VellCheckArgumentCountOf(count, 1, 0)) return nullptr;
  return VellCall::Guarded([&]() -> PyObject* {
    // A live object with a wrapper already: the wrapper's lock keeps it, so the hit takes none.
    PyObject* existing = nullptr;
    // The lambda captures nothing so that it converts to the plain function pointer LookupLatin1
    // takes; existing travels through context instead. Returning false for an object without a
    // wrapper lets the lookup go on and lock it as usual.
    auto answerLive = [](void* context, IRoot* root) {
      *static_cast<PyObject**>(context) = VellExistingWrapper(root);
      return *static_cast<PyObject**>(context) != nullptr;
    };
    void* found = nullptr;
    int32_t result;
    std::string_view latin1;
    if (MotherLodeLatin1Key(args[0], latin1)) {
      result = registry->LookupLatin1(latin1, IRoot::IID(), &found, 0, answerLive, &existing);
    } else {
      // Built only on this branch, so the common Latin-1 key never pays for the wide buffer. The
      // Latin-1 test has already failed for this argument, so the conversion goes straight to a
      // wide form.
      MotherLodeKey key;
      if (!VellExtractArgumentImpl(args[0], key, 0)) return nullptr;
      result = registry->Lookup(key.Wide(), IRoot::IID(), &found, 0);
    }
    // Must come before the tests on found: a hit answered through the wrapper returns 1 with found
    // still null, and would otherwise be reported as None.
    if (existing) return VellLeave(existing);
    if (result == 0) {
      PyErr_SetString(VellGetExceptionVellStdRuntimeError(), "Lookup failed");
      return nullptr;
    }
    // A nonzero result without an object means the key is not registered, which scripts see as
    // None and not as an error.
    if (!found) Py_RETURN_NONE;
    auto* object = static_cast<IRoot*>(found);
    PyObject* wrapper = VellWrapObjectForPython(object);
    // Gives back the lock the lookup took, also when wrapping failed. It has to follow the
    // wrapping: for an object that was cached, this lock may be the only one until the wrapper has
    // its own.
    object->Unlock();
    return VellLeave(wrapper);
  });
}

// Kept at namespace scope because the class definition below hands out its address.
const Ve::FunctionSignature kLookupSignature = Ve::FunctionSignature::Of("IRoot", {"basestring"});

PyObject* PyLookupTuple(PyObject* self, PyObject* args) {
  const VellCall::ArgView view = VellCall::ViewOf(args);
  return LookupFast(self, view.items, view.count);
}

// Runs during static initialisation and pairs the two forms by function address, so the Lookup
// method below must be defined with PyLookupTuple itself for the array form to be found.
const bool s_lookupFast = (VellRegisterFastMethod(PyLookupTuple, LookupFast), true);

}  // namespace

VELL_DEFINE_CLASS(MotherLode, "vell", "MotherLode",
                  "MotherLode is used to register and cache Vell objects and resources") {
  c.Interface<IMotherLode>();
  // Goes through accessor functions, unlike the plain members below, because a new budget has to
  // be enforced at once and not merely stored.
  c.Property("maxMemUsage", Ve::VarInt, &GetBudget, &SetBudget, Ve::EditReadWrite,
             "The budget of cached objects, trimmed every tick in LRU order; 0 prevents caching "
             "altogether");
  c.Member("memUsage", &MotherLode::memUsage, Ve::EditRead,
           "Memory in use by cached objects; registered objects that others still hold do not "
           "count");
  c.Member("verbose", &MotherLode::verbose, Ve::EditReadWrite,
           "Set to True to get verbose logging");

  c.Method("keys", VellTypedMethod<&MotherLode::PyKeys>, "All keys, both cached and non-cached",
           &VellSignatureOf<&MotherLode::PyKeys>());
  c.Method("values", VellTypedMethod<&MotherLode::PyValues>, "return all values",
           &VellSignatureOf<&MotherLode::PyValues>());
  c.Method("items", &MotherLode::PyItems, "return all items\n:rtype: list[(unicode, IRoot)]");
  c.Method("size", VellTypedMethod<&MotherLode::PySize>, "get size",
           &VellSignatureOf<&MotherLode::PySize>());
  c.Method("nWeak", &MotherLode::PyNWeak, "Number of weak objects\n:rtype: int");
  c.Method("Insert", VellTypedMethod<&MotherLode::PyInsert>,
           "Insert a Vell object.\n:param key: a unicode string\n"
           ":param obj: the object stored under the key",
           &VellSignatureOf<&MotherLode::PyInsert>());
  c.Method("Lookup", &PyLookupTuple,
           "Looks up the object stored under a key; None when the key is not registered",
           &kLookupSignature);
  c.Method("LookupAsWeakRef", &MotherLode::PyLookupAsWeakRef,
           "Looks up the object stored under a key as a weak reference, leaving a cached object "
           "cached; None when the key is not registered");
  c.Method("clear", VellTypedMethod<&MotherLode::PyClear>, "flush everything",
           &VellSignatureOf<&MotherLode::PyClear>());
  c.Method("ClearCached", VellTypedMethod<&MotherLode::PyClearCached>,
           "Clears all cached objects from memory", &VellSignatureOf<&MotherLode::PyClearCached>());
  c.Method("Delete", VellTypedMethod<&MotherLode::PyDelete>,
           "Removes a key; True when it was registered", &VellSignatureOf<&MotherLode::PyDelete>());
  c.Method("GetCachedKeys", &MotherLode::PyGetCachedKeys,
           "Keys whose objects are owned by the cache alone\n:rtype: list[unicode]");
  c.Method("GetNonCachedKeys", &MotherLode::PyGetNonCachedKeys,
           "Registered keys that are not cached, that is other objects hold a reference to them"
           "\n:rtype: list[unicode]");
}

namespace {

using MotherLodeObject = RootRefLockWR<MotherLode>;

// One instance at a time: while the last one made lives, creating the class gives it again.
bool CreateMotherLode(const Ve::IID& iid, void** out) {
  static auto* s_last = new VellWeakRefBase;  // never destroyed: read until the process ends
  // The caller receives its reference through QueryInterface, on the living instance just as on a
  // new one.
  if (IRoot* live = s_last->GetTarget()) return live->QueryInterface(iid, out, 0);
  const auto object = VellSmartPtr<MotherLodeObject>::Adopt(VellNew<MotherLodeObject>());
  if (!object) {
    *out = nullptr;
    return false;
  }
  // Only a weak reference is recorded, so this function does not keep the registry alive. If the
  // query below fails, the smart pointer drops the new object and the next call makes another.
  s_last->Assign(object->GetRoot());
  return object->QueryInterface(iid, out, 0);
}

// Flag 1: the type stays out of the module's namespace.
VellRegisterClass s_registration(Ve::ClassRegistration{MotherLode::ClassType_(), &CreateMotherLode,
                                                       1});
// The address of the global pointer is registered, not its present value, so no registry has to
// exist yet. The cast is valid only while the IRoot part lies at the very start of the interface.
VellRegisterModuleObject s_published("motherLode", reinterpret_cast<IRoot**>(&VeMotherLode));

}  // namespace
