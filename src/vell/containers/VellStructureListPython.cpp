// What Python sees of structure lists: the methods every element type shares and the sequence
// table of the structure-list set-up (length, item, item assignment and deletion).
#include <Python.h>

#include <cstring>
#include <memory>
#include <new>

#include "PyCpp.h"
#include "VellContainerAccess.h"
#include "VellStructureList.h"
#include "ZorAssert.h"
#include "python/VellPyErrors.h"
#include "python/VellStructureConversion.h"

namespace VellContainers {

void RaiseNotAStructureList(IRoot* object) {
  ZORAssert(false, "structureList", "VellPythonObject");
  RaiseNotAContainer(object);
}

}  // namespace VellContainers

namespace VellStructureListPython {

using namespace VellContainers;
using StructureListOf = ContainerOf<IVellStructureList, RaiseNotAStructureList>;

IVellStructureList* ListBehind(PyObject* self) {
  return StructureListOf(self).get();  // the wrapper's lock keeps the list for the call
}

int32_t InsertPosition(Py_ssize_t index, int32_t count) {
  if (index < 0) index += count;
  if (index < 0) return 0;
  return index > count ? count : static_cast<int32_t>(index);
}

PyObject* Done(bool ok) {
  if (!ok) return PyErr_NoMemory();
  Py_RETURN_NONE;
}

PyObject* Clear(PyObject* self, PyObject*) {  // any arguments are ignored
  IVellStructureList* list = ListBehind(self);
  if (!list) return nullptr;
  list->Clear();
  Py_RETURN_NONE;
}

PyObject* RemoveAt(PyObject* self, PyObject* args) {
  IVellStructureList* list = ListBehind(self);
  long index = 0;
  if (!list || !PyArg_ParseTuple(args, "l:removeAt", &index)) return nullptr;
  if (index < 0 || index >= list->Count()) {
    PyErr_Format(PyExc_IndexError, "Structure list removeAt index %ld out of range", index);
    return nullptr;
  }
  list->RemoveAt(static_cast<int32_t>(index));
  Py_RETURN_NONE;
}

PyObject* GetStructureDefinition(PyObject* self, PyObject* args) {
  IVellStructureList* list = ListBehind(self);
  if (!list || !PyArg_ParseTuple(args, ":GetStructureDefinition")) return nullptr;
  return VellStructureList_PyGetStructureDefinition(list);
}

PyObject* GetDefaultValue(PyObject* self, PyObject* args) {
  IVellStructureList* list = ListBehind(self);
  if (!list || !PyArg_ParseTuple(args, ":GetDefaultValue")) return nullptr;
  const void* value = list->GetDefaultValue();
  if (!value) Py_RETURN_NONE;
  return VellStructureList_StructurePyObject(list, value);
}

}  // namespace VellStructureListPython

namespace {

using namespace VellContainers;
using VellStructureListPython::StructureListOf;

// A copy of one element, in place for the common sizes.
class ElementCopy {
 public:
  ElementCopy(const void* element, size_t size) {
    if (size > sizeof m_inline) {
      m_heap.reset(new (std::nothrow) unsigned char[size]);
      if (!m_heap) return;
    }
    std::memcpy(data(), element, size);
    m_ok = true;
  }
  explicit operator bool() const { return m_ok; }
  unsigned char* data() { return m_heap ? m_heap.get() : m_inline; }

 private:
  alignas(16) unsigned char m_inline[256];
  std::unique_ptr<unsigned char[]> m_heap;
  bool m_ok = false;
};

// Item access and assignment outside 0..count-1.
[[gnu::cold]] int RaiseIndexError(Py_ssize_t index, Py_ssize_t count) {
  PyErr_Format(PyExc_IndexError, "list index %zd out of range, size is %zu", index,
               static_cast<size_t>(count));
  return -1;
}

Py_ssize_t Length(PyObject* self) {
  StructureListOf list(self);
  return list ? list->Count() : -1;
}

PyObject* Item(PyObject* self, Py_ssize_t index) {
  StructureListOf list(self);
  if (!list) return nullptr;
  const Py_ssize_t count = list->Count();
  if (index < 0 || index >= count) return RaiseIndexError(index, count), nullptr;
  return VellStructureList_StructurePyObject(list.get(), list->GetAt(static_cast<int32_t>(index)));
}

// Converted into a copy of the element, stored only when the whole value converted.
int AssignItem(PyObject* self, Py_ssize_t index, PyObject* value) {
  StructureListOf list(self);
  if (!list) return -1;
  if (index < 0 || index >= list->Count()) return RaiseIndexError(index, list->Count());
  const auto i = static_cast<int32_t>(index);
  if (!value) return list->RemoveAt(i) ? 0 : -1;
  const auto size = static_cast<size_t>(list->GetElementSize());
  ElementCopy copy(list->GetAt(i), size);
  if (!copy) return PyErr_NoMemory(), -1;
  if (!VellStructureList_ConvertOrRaise(list.get(), value, copy.data())) return -1;
  // The conversion may have run Python code that shortened the list.
  if (index >= list->Count()) return RaiseIndexError(index, list->Count());
  std::memcpy(list->GetAt(i), copy.data(), size);
  list->NotifyChanged(i);
  return 0;
}

// ---- iteration: the list found once, not per element ----------------------------------

// Holds the wrapper (and so the owner); a list whose wrapper dies meanwhile ends the iteration
// with the dead-wrapper error.
struct Iterator {
  PyObject_HEAD PyObject* wrapper;  // null once exhausted
  IVellStructureList* list;
  int32_t position;
};

PyTypeObject s_iteratorType = PyCpp::StaticType();

PyObject* IteratorNext(PyObject* selfObject) {
  auto* self = reinterpret_cast<Iterator*>(selfObject);
  if (!self->wrapper) return nullptr;
  if (!VellSelf(self->wrapper)) [[unlikely]]
    return nullptr;
  if (self->position >= self->list->Count()) {
    Py_CLEAR(self->wrapper);
    return nullptr;  // StopIteration
  }
  return VellStructureList_StructurePyObject(self->list, self->list->GetAt(self->position++));
}

void IteratorDealloc(PyObject* selfObject) {
  Py_XDECREF(reinterpret_cast<Iterator*>(selfObject)->wrapper);
  PyObject_Free(selfObject);
}

PyObject* Iter(PyObject* self) {
  StructureListOf list(self);
  if (!list) return nullptr;
  if (!VellContainers::ReadyIteratorType(s_iteratorType, "vell.StructureListIterator",
                                         sizeof(Iterator), IteratorDealloc, IteratorNext))
    return nullptr;
  auto* iterator = PyObject_New(Iterator, &s_iteratorType);
  if (!iterator) return nullptr;
  iterator->wrapper = Py_NewRef(self);
  iterator->list = list.get();  // the wrapper's lock keeps it
  iterator->position = 0;
  return reinterpret_cast<PyObject*>(iterator);
}

PySequenceMethods s_sequence = [] {
  PySequenceMethods m{};
  m.sq_length = Length;
  m.sq_item = Item;
  m.sq_ass_item = AssignItem;
  return m;
}();

struct InstallProtocol {
  InstallProtocol() {
    VellSetPyTypeProtocols(VellPyTypeSetup::StructureList, {nullptr, &s_sequence, nullptr, Iter});
  }
} s_installProtocol;

}  // namespace
