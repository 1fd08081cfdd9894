// What Python sees of lists and dictionaries: the sequence and mapping tables of the list and
// dict set-ups, installed at load, and the element counts the embedded-object compare asks for.
//
// Python 3 has no slice slots: ints and step-1 slices both arrive at the mapping entries.
// Negative indices and bounds count from the end once, as Python 2's sequence calls did.
#include <Python.h>

#include <cstdint>
#include <string>

#include "IList.h"
#include "IVellDict.h"
#include "IVellStructureList.h"
#include "PyCpp.h"
#include "VellContainerAccess.h"
#include "VellDict.h"
#include "VellList.h"
#include "VellSmartPtr.h"
#include "ZorAssert.h"
#include "python/VellPyErrors.h"
#include "python/VellPythonObject.h"
#include "python/VellQueried.h"
#include "python/VellVarHandler.h"

namespace VellContainers {

void RaiseNotAContainer(IRoot* object) {
  PyErr_Format(PyExc_TypeError, "Object of type '%s' is not a list or dictionary",
               object->ClassType()->clsid->GetName());
}

void RaiseNotADict(IRoot* object) {
  ZORAssert(false, "dict", "VellPythonObject");
  RaiseNotAContainer(object);
}

}  // namespace VellContainers

namespace {

using namespace VellContainers;

constexpr char kNotIRoot[] = "value ain't IRoot guy";

// ---- the list ---------------------------------------------------------------------------

[[gnu::cold]] bool RaiseItemIndexError(Py_ssize_t index, Py_ssize_t count) {
  PyErr_Format(PyExc_IndexError, "list index %zi out of range, size is %zi", index, count);
  return false;
}

// An int key counted from the end once; false with a Python error when it is not an int.
bool IndexOf(PyObject* key, Py_ssize_t count, Py_ssize_t& index) {
  index = PyNumber_AsSsize_t(key, PyExc_IndexError);
  if (index == -1 && PyErr_Occurred()) return false;
  if (index < 0) index += count;
  return true;
}

// Step-1 slice bounds counted from the end once and clamped: 0 <= lo <= hi <= count.
bool SliceBounds(PyObject* key, Py_ssize_t count, Py_ssize_t& lo, Py_ssize_t& hi) {
  Py_ssize_t step = 1;
  if (PySlice_Unpack(key, &lo, &hi, &step) < 0) return false;
  if (step != 1) {
    PyErr_SetString(PyExc_TypeError, "slice steps other than 1 are not supported");
    return false;
  }
  if (lo < 0) lo += count;
  if (hi < 0) hi += count;
  lo = lo < 0 ? 0 : (lo > count ? count : lo);
  hi = hi < lo ? lo : (hi > count ? count : hi);
  return true;
}

[[gnu::cold]] PyObject* RaiseBadKey(PyObject* key) {
  PyErr_Format(PyExc_TypeError, "list indices must be integers or slices, not %.200s",
               PyCpp::TypeName(key));
  return nullptr;
}

PyObject* ItemAt(IList* list, Py_ssize_t index) {
  const Py_ssize_t count = list->Count();
  if (index < 0 || index >= count) [[unlikely]] {
    RaiseItemIndexError(index, count);
    return nullptr;
  }
  IRoot* element = list->GetAt(static_cast<int32_t>(index));
  if (!element) [[unlikely]] {
    if (PyErr_Occurred()) return nullptr;
    Py_RETURN_NONE;  // an empty slot
  }
  return VellWrapObjectForPython(element);
}

PyObject* Slice(IList* list, Py_ssize_t lo, Py_ssize_t hi) {
  ListInfo info;
  const auto slice =
      VellSmartPtr<SliceListObject>::Adopt(VellNew<SliceListObject>(*list->GetInfo(&info)));
  if (!slice) return PyErr_NoMemory();
  for (Py_ssize_t i = lo; i < hi; ++i) {
    IRoot* element = list->GetAt(static_cast<int32_t>(i));
    if (!element || !slice->Insert(-1, element)) return PyThunkLeave(nullptr);
  }
  return VellWrapObjectForPython(slice->GetRoot());
}

// An element's wrapper. A list of any object stores roots, so its elements need no call into
// the object to find the root.
inline PyObject* WrapElement(IRoot* element, bool isRoot) {
  return isRoot ? VellWrapRootForPython(element) : VellWrapObjectForPython(element);
}

// l[i] on a `vell.List`: its storage read directly (the common case).
PyObject* PlainItemAt(VellList* list, Py_ssize_t index) {
  const auto count = static_cast<Py_ssize_t>(list->Size());
  if (index < 0 || index >= count) [[unlikely]] {
    RaiseItemIndexError(index, count);
    return nullptr;
  }
  return WrapElement(list->Element(static_cast<size_t>(index)), list->HoldsRoots());
}

Py_ssize_t ListLength(PyObject* self) {
  ListOf list(self);
  return list ? list->Count() : -1;
}

PyObject* ListItem(PyObject* self, Py_ssize_t index) {
  if (VellList* plain = PlainList(self)) [[likely]]
    return PlainItemAt(plain, index);
  ListOf list(self);
  return list ? ItemAt(list.get(), index) : nullptr;
}

PyObject* ListSubscript(PyObject* self, PyObject* key) {
  if (VellList* plain = PlainList(self); plain && PyLong_CheckExact(key)) [[likely]] {
    Py_ssize_t index;
    return IndexOf(key, static_cast<Py_ssize_t>(plain->Size()), index) ? PlainItemAt(plain, index)
                                                                       : nullptr;
  }
  ListOf list(self);
  if (!list) return nullptr;
  const Py_ssize_t count = list->Count();
  if (PyLong_CheckExact(key) || PyIndex_Check(key)) {
    Py_ssize_t index;
    return IndexOf(key, count, index) ? ItemAt(list.get(), index) : nullptr;
  }
  if (PySlice_Check(key)) {
    Py_ssize_t lo, hi;
    return SliceBounds(key, count, lo, hi) ? Slice(list.get(), lo, hi) : nullptr;
  }
  return RaiseBadKey(key);
}

int AssignItem(IList* list, Py_ssize_t index, PyObject* value) {
  const Py_ssize_t count = list->Count();
  if (FlagsOf(list) & (ListInfo::NoInsert | ListInfo::NoRemove)) {
    PyErr_SetString(PyExc_RuntimeError, "No assignments allowed on this list.");
    return -1;
  }
  if (!value) {
    if (index < INT32_MIN || index > INT32_MAX) {
      ListInfo info;
      return VellRaiseListIndexError(*list->GetInfo(&info), index, count, "Remove") ? 0 : -1;
    }
    return list->Remove(static_cast<int32_t>(index)) ? 0 : (PyThunkLeave(nullptr), -1);
  }
  IRoot* object = ValueObject(value);
  if (!object) {
    PyErr_SetString(PyExc_TypeError, kNotIRoot);
    return -1;
  }
  // Checked first: inserting at count would grow the list before the removal fails.
  if (index < 0 || index >= count) return RaiseItemIndexError(index, count), -1;
  const auto i = static_cast<int32_t>(index);
  if (!list->Insert(i, object)) return PyThunkLeave(nullptr), -1;
  return list->Remove(i + 1) ? 0 : (PyThunkLeave(nullptr), -1);
}

// The replacement is taken whole and checked before anything is removed, so a bad element,
// or the list itself as the replacement, leaves the list as it was.
int AssignSlice(IList* list, Py_ssize_t lo, Py_ssize_t hi, PyObject* value) {
  PyCpp::Ref items;
  if (value) {
    if (PyObject_Size(value) < 0) return -1;
    items = PyCpp::Ref::Steal(PySequence_Fast(value, "can only assign an iterable"));
    if (!items) return -1;
  }
  if (FlagsOf(list) & (ListInfo::NoInsert | ListInfo::NoRemove)) {
    PyErr_SetString(PyExc_RuntimeError, "No slicing allowed on this list.");
    return -1;
  }
  ListInfo info;
  const Ve::IID& element = *list->GetInfo(&info)->elementInterface;
  const Py_ssize_t n = items ? PySequence_Fast_GET_SIZE(items.get()) : 0;
  PyObject** values = items ? PySequence_Fast_ITEMS(items.get()) : nullptr;
  for (Py_ssize_t i = 0; i < n; ++i) {
    IRoot* object = ValueObject(values[i]);
    if (!object) {
      PyErr_SetString(PyExc_TypeError, kNotIRoot);
      return -1;
    }
    void* part = nullptr;
    if (!object->QueryInterface(element, &part, VELLQI_SILENT) || !part) {
      VellRaiseIncorrectType();
      return -1;
    }
    static_cast<IRoot*>(part)->Unlock();
  }
  const Py_ssize_t count = list->Count();
  if (lo == 0 && hi == count) {
    if (!list->Remove(-1)) return PyThunkLeave(nullptr), -1;
  } else {
    for (Py_ssize_t i = lo; i < hi; ++i)
      if (!list->Remove(static_cast<int32_t>(lo))) return PyThunkLeave(nullptr), -1;
  }
  for (Py_ssize_t i = 0; i < n; ++i)
    if (!list->Insert(static_cast<int32_t>(lo + i), ValueObject(values[i])))
      return PyThunkLeave(nullptr), -1;
  return 0;
}

int ListAssignSubscript(PyObject* self, PyObject* key, PyObject* value) {
  ListOf list(self);
  if (!list) return -1;
  const Py_ssize_t count = list->Count();
  if (PyLong_CheckExact(key) || PyIndex_Check(key)) {
    Py_ssize_t index;
    return IndexOf(key, count, index) ? AssignItem(list.get(), index, value) : -1;
  }
  if (PySlice_Check(key)) {
    Py_ssize_t lo, hi;
    return SliceBounds(key, count, lo, hi) ? AssignSlice(list.get(), lo, hi, value) : -1;
  }
  RaiseBadKey(key);
  return -1;
}

int ListContains(PyObject* self, PyObject* value) {
  ListOf list(self);
  if (!list) return -1;
  IRoot* object = ValueObject(value);
  if (!object) {
    PyErr_SetString(PyExc_TypeError, kNotIRoot);
    return -1;
  }
  return list->FindKey(object, 0) >= 0;
}

// ---- iteration over the generic list --------------------------------------------------

// Holds the wrapper, so the list lives as long as the iterator; a list that dies meanwhile
// (its wrapper emptied) ends the iteration with the dead-wrapper error.
struct ListIterator {
  PyObject_HEAD PyObject* wrapper;  // null once exhausted
  VellList* list;                   // the wrapper's list, valid while the wrapper holds it
  size_t position;
  bool holdsRoots;
};

PyTypeObject s_listIteratorType = PyCpp::StaticType();

PyObject* ListIteratorNext(PyObject* selfObject) {
  auto* self = reinterpret_cast<ListIterator*>(selfObject);
  if (!self->wrapper) return nullptr;
  if (!reinterpret_cast<VellPythonObject*>(self->wrapper)->mObj) [[unlikely]] {
    VellRaiseDeadWrapper();
    return nullptr;
  }
  if (self->position >= self->list->Size()) {
    Py_CLEAR(self->wrapper);
    return nullptr;  // StopIteration
  }
  return WrapElement(self->list->Element(self->position++), self->holdsRoots);
}

void ListIteratorDealloc(PyObject* selfObject) {
  Py_XDECREF(reinterpret_cast<ListIterator*>(selfObject)->wrapper);
  PyObject_Free(selfObject);
}

PyObject* ListIter(PyObject* self) {
  VellList* plain = PlainList(self);
  if (!plain) {
    ListOf list(self);  // other lists are iterated by index, through the sequence table
    return list ? PySeqIter_New(self) : nullptr;
  }
  if (!ReadyIteratorType(s_listIteratorType, "vell.ListIterator", sizeof(ListIterator),
                         ListIteratorDealloc, ListIteratorNext))
    return nullptr;
  auto* iterator = PyObject_New(ListIterator, &s_listIteratorType);
  if (!iterator) return nullptr;
  iterator->wrapper = Py_NewRef(self);
  iterator->list = plain;
  iterator->position = 0;
  iterator->holdsRoots = plain->HoldsRoots();
  return reinterpret_cast<PyObject*>(iterator);
}

// ---- the dictionary ---------------------------------------------------------------------

Py_ssize_t DictLength(PyObject* self) {
  DictOf dict(self);
  return dict ? dict->Count() : -1;
}

// The key's text; null (no error) for a key that is not a str or could not name an entry.
const char* KeyText(PyObject* key) {
  if (!PyUnicode_Check(key)) return nullptr;
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(key, &size);
  if (!text || static_cast<size_t>(size) != std::char_traits<char>::length(text)) {
    PyErr_Clear();
    return nullptr;
  }
  return text;
}

PyObject* DictSubscript(PyObject* self, PyObject* key) {
  IRoot* object = nullptr;
  if (Py_TYPE(self) == VellDict::ClassType_()->pyType && PyUnicode_Check(key)) [[likely]] {
    // The generic dictionary: its entries read directly.
    VellDict* generic = VellSelf<VellDict>(self);
    if (!generic) return nullptr;
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(key, &size);
    if (!text) return nullptr;
    object = generic->Find(std::string_view(text, static_cast<size_t>(size)));
  } else {
    DictOf dict(self);
    if (!dict) return nullptr;
    const char* text = KeyText(key);
    object = text ? dict->Get(text) : nullptr;
  }
  if (object) return VellWrapObjectForPython(object);
  PyCpp::Ref repr = PyCpp::Ref::Steal(PyObject_Repr(key));
  if (!repr) return nullptr;
  PyErr_Format(PyExc_KeyError, "Key value %U not in dictionary", repr.get());
  return nullptr;
}

int DictAssignSubscript(PyObject* self, PyObject* key, PyObject* value) {
  DictOf dict(self);
  if (!dict) return -1;
  IRoot* object = ValueObject(value);
  if (value && !object) {
    PyErr_SetString(PyExc_TypeError, "value is not a Vell object");
    return -1;
  }
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(key, &size);
  if (!text) return -1;
  if (static_cast<size_t>(size) != std::char_traits<char>::length(text)) {
    PyErr_SetString(PyExc_ValueError, "embedded null character");
    return -1;
  }
  if (!dict->Set(text, object)) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "failed to assign to dict");
    return -1;
  }
  return 0;
}

// Iteration asks for keys by position; past the end it stops with IndexError.
PyObject* DictItem(PyObject* self, Py_ssize_t index) {
  DictOf dict(self);
  if (!dict) return nullptr;
  const char* key =
      index >= 0 && index <= INT32_MAX ? dict->GetAt(static_cast<int32_t>(index)) : nullptr;
  if (!key) {
    PyErr_SetNone(PyExc_IndexError);
    return nullptr;
  }
  return PyCpp::FromUtf8(key);
}

// ---- the tables -------------------------------------------------------------------------

PySequenceMethods s_listSequence = [] {
  PySequenceMethods m{};
  m.sq_length = ListLength;
  m.sq_item = ListItem;
  m.sq_contains = ListContains;
  return m;
}();
PyMappingMethods s_listMapping = {ListLength, ListSubscript, ListAssignSubscript};

PySequenceMethods s_dictSequence = [] {
  PySequenceMethods m{};
  m.sq_item = DictItem;
  return m;
}();
PyMappingMethods s_dictMapping = {DictLength, DictSubscript, DictAssignSubscript};

int32_t ContainerCount(IRoot* object, int64_t* count) {
  if (VellQueried<IList> list{object}) {
    *count = list->Count();
    return 1;
  }
  if (VellQueried<IVellDict> dict{object}) {
    *count = dict->Count();
    return 2;
  }
  if (VellQueried<IVellStructureList> structures{object}) {
    *count = structures->Count();
    return 3;
  }
  return 0;
}

struct InstallProtocols {
  InstallProtocols() {
    VellSetPyTypeProtocols(VellPyTypeSetup::List,
                           {nullptr, &s_listSequence, &s_listMapping, ListIter});
    VellSetPyTypeProtocols(VellPyTypeSetup::Dict, {nullptr, &s_dictSequence, &s_dictMapping});
    VellSetContainerCount(ContainerCount);
  }
} s_installProtocols;

}  // namespace
