// The object dictionary and its Python methods.
#include "VellDict.h"

#include <Python.h>

#include <new>
#include <utility>

#include "PyCpp.h"
#include "python/VellModuleRegistry.h"
#include "python/VellPyCall.h"
#include "python/VellPythonObject.h"

namespace {

// Keeps text keys mapped to locked engine objects and exposes them to Python with clear, iterkeys,
// get, items, keys and values. The map owns one lock per stored object. Access by position goes
// through a separate index of key pointers, which GetAt builds on demand and which Set and Clear
// discard before they touch the map, because its pointers lead into the map's own key strings. The
// three list-building Python methods share one template that walks this index from 0 to Count() -
// 1. Pointers returned by Get and GetAt are borrowed: no lock is added for the caller.
constexpr char kTag[] = "VellDict";

}  // namespace

VellDict::VellDict() : m_entries(kTag), m_index(NamedStdAllocator<const char*>(kTag)) {}

VellDict::~VellDict() {
  Clear();
}

void VellDict::InvalidateIndex() {
  m_index.clear();
  m_indexValid = false;
}

void VellDict::Clear() {
  InvalidateIndex();
  // Released after the dictionary is empty: a release may reach back into it.
  for (VellTextMap::Slot& slot : m_entries.TakeAll())
    if (slot.hash) slot.value->Unlock();
}

int32_t VellDict::Count() {
  return static_cast<int32_t>(m_entries.size());
}

IRoot* VellDict::Get(const char* key) {
  return key ? Find(key) : nullptr;
}

bool VellDict::Set(const char* key, IRoot* item) {
  if (!key) return false;
  // Done before the map changes, since a removed or moved slot would leave the index with dangling
  // key pointers. A Set that fails further down still costs a rebuild.
  InvalidateIndex();
  // A null item means removal, and removing a key that is absent also succeeds.
  if (!item) {
    if (IRoot* old = m_entries.Take(key)) old->Unlock();
    return true;
  }
  IRoot* object = nullptr;
  // The query stores the object's IRoot identity and returns it locked; that lock passes to the
  // map if Put succeeds.
  if (!item->QueryInterface(IRoot::IID(), reinterpret_cast<void**>(&object), 0) || !object)
    return false;
  IRoot* replaced = nullptr;
  try {
    replaced = m_entries.Put(key, object);
  } catch (const std::bad_alloc&) {
    // Put threw, so the map did not take over the lock from the query and it is given back here.
    object->Unlock();
    PyErr_NoMemory();
    return false;
  }
  // The old object is released last, when the map already holds the new one, so a destructor that
  // reads this dictionary finds it consistent.
  if (replaced) replaced->Unlock();
  return true;
}

const char* VellDict::GetAt(int32_t index) {
  if (!m_indexValid) {
    try {
      // Reserving first means the pushes below cannot throw. On failure the index stays empty and
      // invalid, so a later call tries again.
      m_index.reserve(m_entries.size());
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
    for (const VellTextMap::Slot& slot : m_entries.Slots())
      if (slot.hash) m_index.push_back(slot.key.c_str());
    m_indexValid = true;
  }
  // With three entries, 0 to 2 give keys and 3 or -1 gives null, without a Python error. The
  // returned text lasts only until the dictionary next changes.
  if (index < 0 || index >= static_cast<int32_t>(m_index.size())) return nullptr;
  return m_index[static_cast<size_t>(index)];
}

bool VellDict::AssignTo(ICopierCustomAssignment* targetPart, ICopier* copier) {
  // The copier hands over the destination's part, and the destination is of this class.
  auto* target = static_cast<VellDict*>(targetPart);
  if (!target || !copier || target == this) return true;  // into itself: nothing to do
  target->Clear();
  for (const VellTextMap::Slot& slot : m_entries.Slots()) {
    if (!slot.hash) continue;
    IRoot* copy = nullptr;
    if (!copier->CopyTo(slot.value, &copy) || !copy) {
      PyErr_Clear();  // an entry that cannot be copied is left out
      continue;
    }
    // Set takes its own lock on the copy, so the one received from CopyTo is released right after.
    target->Set(slot.key.c_str(), copy);
    copy->Unlock();
  }
  return true;
}

// ---- Python methods ---------------------------------------------------------------------

namespace {

VellDict* DictOf(PyObject* self) {
  return VellSelf<VellDict>(self);
}

PyObject* PyClear(PyObject* self, PyObject* args) {
  VellDict* dict = DictOf(self);
  if (!dict || !PyArg_ParseTuple(args, ":clear")) return nullptr;
  dict->Clear();
  Py_RETURN_NONE;
}

PyObject* PyIterKeys(PyObject* self, PyObject* args) {
  if (!DictOf(self) || !PyArg_ParseTuple(args, ":iterkeys")) return nullptr;
  // Python's sequence iterator asks self for items 0, 1, 2 and so on until IndexError. It reads as
  // it goes, so changes made during the loop are visible to it.
  return PySeqIter_New(self);
}

PyObject* PyGet(PyObject* self, PyObject* args) {
  VellDict* dict = DictOf(self);
  const char* key = nullptr;
  PyObject* fallback = Py_None;
  // The key points into the Python string held by args, so it needs no copy or release here.
  if (!dict || !PyArg_ParseTuple(args, "s|O", &key, &fallback)) return nullptr;
  if (IRoot* object = dict->Get(key)) return VellWrapObjectForPython(object);
  return Py_NewRef(fallback);
}

// A new list with one item per index position, made by item(key).
template <class Item>
PyObject* ListOfEntries(PyObject* self, PyObject* args, const char* format, Item item) {
  VellDict* dict = DictOf(self);
  if (!dict || !PyArg_ParseTuple(args, format)) return nullptr;
  const int32_t count = dict->Count();
  PyCpp::Ref list = PyCpp::Ref::Steal(PyList_New(count));
  if (!list) return nullptr;
  for (int32_t i = 0; i < count; ++i) {
    const char* key = dict->GetAt(i);
    // A null key at a position below count is reported as MemoryError; PyErr_NoMemory returns
    // null, so both failures leave through the next check.
    PyObject* value = key ? item(dict, key) : PyErr_NoMemory();
    if (!value) return nullptr;
    // The list takes over the reference to value. On an early return the unfilled positions are
    // still null, which Python's list deallocation accepts.
    PyList_SET_ITEM(list.get(), i, value);
  }
  return list.release();
}

PyObject* WrapValue(VellDict* dict, const char* key) {
  return VellWrapObjectForPython(dict->Get(key));
}

PyObject* PyItems(PyObject* self, PyObject* args) {
  return ListOfEntries(self, args, ":items", [](VellDict* dict, const char* key) -> PyObject* {
    PyCpp::Ref value = PyCpp::Ref::Steal(WrapValue(dict, key));
    // When wrapping failed, text stays null and the error already set is the one Python sees.
    PyCpp::Ref text = PyCpp::Ref::Steal(value ? PyCpp::FromUtf8(key) : nullptr);
    // PyTuple_Pack adds its own references, so both Refs can drop theirs on return.
    return text ? PyTuple_Pack(2, text.get(), value.get()) : nullptr;
  });
}

PyObject* PyKeys(PyObject* self, PyObject* args) {
  return ListOfEntries(self, args, ":keys",
                       [](VellDict*, const char* key) { return PyCpp::FromUtf8(key); });
}

PyObject* PyValues(PyObject* self, PyObject* args) {
  return ListOfEntries(self, args, ":values", WrapValue);
}

}  // namespace

VELL_DEFINE_CLASS_WITH_IID(VellDict, "vell", "Dict", "ClassDef", "") {
  c.Interface<IVellDict>();
  c.Interface<ICopierCustomAssignment>();
  c.Method("clear", PyClear, "Remove all items from the dictionary");
  c.Method("iterkeys", PyIterKeys, "Return an iterator over the dictionary's keys.");
  c.Method("get", PyGet,
           "get( key[, default])\n  Return the value for 'key' if 'key' is in the dictionary, "
           "else 'default'\n  If 'default' is not given, it defaults to None, so that this "
           "method\n  never raises a KeyError.");
  c.Method("items", PyItems, "Return a copy of the dictionary's list of (key, value) pairs.");
  c.Method("keys", PyKeys, "Return a copy of the dictionary's list of keys.");
  c.Method("values", PyValues, "Return a copy of the dictionary's list of values.");
}

namespace {
VellRegisterClass s_dict(VELL_CLASS_REGISTRATION(VellDictObject, 0));
}  // namespace
