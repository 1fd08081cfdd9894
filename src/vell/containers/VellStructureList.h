// The structure list: a growable, contiguous array of one plain element type T, described by a
// structure definition, embedded in an owner (RootParentLockWR) and seen by Python as a
// sequence of converted elements. One template for every element type: the Python type of each
// is "vell.StructureList".
#pragma once

#include <Python.h>

#include <algorithm>
#include <cstdint>
#include <new>
#include <type_traits>

#include "IVellStructureList.h"
#include "TrackableContainer.h"
#include "VellClass.h"
#include "python/VellCopier.h"
#include "python/VellStructureConversion.h"

// The Python methods' bodies, shared by every element type (VellStructureListMethods.cpp).
namespace VellStructureListPython {
// The list behind a wrapper, or null with a Python error.
ZOR_API IVellStructureList* ListBehind(PyObject* self);
// "insert"'s position for a Python index: past the end appends, negative counts from the end
// as Python's own list insertion does.
ZOR_API int32_t InsertPosition(Py_ssize_t index, int32_t count);
// A failed grow raises MemoryError; the method's result.
ZOR_API PyObject* Done(bool ok);
ZOR_API PyObject* Clear(PyObject* self, PyObject* args);
ZOR_API PyObject* RemoveAt(PyObject* self, PyObject* args);
ZOR_API PyObject* GetStructureDefinition(PyObject* self, PyObject* args);
ZOR_API PyObject* GetDefaultValue(PyObject* self, PyObject* args);
// Converts the value into a fresh element (its shared strings already hold "") and appends it,
// or inserts it at the Python index. The position is taken after the conversion, which may
// run Python code that changes the list.
template <class T>
PyObject* Put(IVellStructureList* list, PyObject* value, const Py_ssize_t* index);
template <class T>
PyObject* Append(PyObject* self, PyObject* args);
template <class T>
PyObject* Insert(PyObject* self, PyObject* args);
}  // namespace VellStructureListPython

template <class T>
class VellStructureList : public IVellStructureList, public ICopierCustomAssignment {
  VELL_CLASS(VellStructureList, IVellStructureList)
  // Elements are copied and moved as bytes (serialisers fill them wholesale).
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  VellStructureList() : mItems(NamedStdAllocator<T>("VellStructureList")) {}
  virtual ~VellStructureList() = default;

  // Set by the owner after construction.
  void SetStructureDefinition(const StructureFieldDescriptor* table) {
    mStructureDefinition = table;
    mFieldCount = StructureFieldCount(table);
  }

  const StructureFieldDescriptor* GetStructureDefinition() override { return mStructureDefinition; }
  int32_t GetFieldCount() override { return mFieldCount; }
  int32_t GetElementSize() override { return sizeof(T); }
  int32_t Count() override { return static_cast<int32_t>(mItems.size()); }
  const void* GetDefaultValue() override { return mDefaultValue; }
  void* GetAt(int32_t index) override { return mItems.data() + index; }

  bool Append(const void* element) override {
    return Grow(mItems.size(), element, static_cast<int32_t>(mItems.size()));
  }
  bool Insert(int32_t index, const void* element) override {
    return Grow(static_cast<size_t>(index), element, index);
  }
  bool RemoveAt(int32_t index) override {
    const T removed = mItems[static_cast<size_t>(index)];
    mItems.erase(mItems.begin() + index);
    Send(StructureListEvent::Removed, &removed, index);
    return true;
  }
  void Clear() override {
    mItems.clear();  // the storage stays
    Send(StructureListEvent::Cleared, nullptr, 0);
  }
  void Resize(int32_t count) override {
    try {
      mItems.resize(static_cast<size_t>(std::max(count, 0)));
    } catch (const std::bad_alloc&) {
      // The elements stay as they were.
    }
  }
  void NotifyChanged(int32_t index) override {
    Send(StructureListEvent::Changed, mItems.data() + index, index);
  }
  StructureListChangeCallback* SetChangeCallback(StructureListChangeCallback* callback) override {
    StructureListChangeCallback* previous = mChangeCallback;
    mChangeCallback = callback;
    return previous;
  }

  // The target is a list of the same element type (the copier pairs one class); any other, or
  // none, is refused without writing. No callback is told.
  bool AssignTo(ICopierCustomAssignment* target, ICopier*) override {
    auto* other = dynamic_cast<VellStructureList*>(target);
    if (!other) return false;
    if (other == this) return true;
    try {
      other->mItems.assign(mItems.begin(), mItems.end());
    } catch (const std::bad_alloc&) {
      return false;
    }
    return true;
  }

  // The typed elements, for native owners.
  TrackableStdVector<T>& Items() { return mItems; }

 private:
  bool Grow(size_t position, const void* element, int32_t index) {
    const T value = *static_cast<const T*>(element);
    try {
      mItems.insert(mItems.begin() + static_cast<ptrdiff_t>(position), value);
    } catch (const std::bad_alloc&) {
      return false;  // the elements stay as they were
    }
    Send(StructureListEvent::Inserted, element, index);
    return true;
  }
  void Send(StructureListEvent event, const void* element, int32_t index) {
    if (mChangeCallback)
      mChangeCallback->OnChange(static_cast<int32_t>(event), element, index, this);
  }

  const StructureFieldDescriptor* mStructureDefinition = nullptr;
  int32_t mFieldCount = 0;
  TrackableStdVector<T> mItems;
  const T* mDefaultValue = nullptr;
  StructureListChangeCallback* mChangeCallback = nullptr;
};

// What owners declare: embedded, counted and weakly referenced through the owner.
template <class T>
using VellStructureListMember = RootParentLockWR<VellStructureList<T>>;

// ---- the class description, the same for every T --------------------------------------

template <class T>
const Ve::Clsid& VellStructureList<T>::Clsid() {
  static const Ve::Clsid s_clsid("vell", "StructureList");
  return s_clsid;
}

template <class T>
const Ve::IID& VellStructureList<T>::IID() {
  static const Ve::IID s_iid("ClassDef");
  return s_iid;
}

template <class T>
const Ve::ClassInfo* VellStructureList<T>::ClassType_() {
  static const Ve::ClassInfo* const s_info = Ve::ClassBuilder<VellStructureList>::Build("");
  return s_info;
}

template <class T>
void VellStructureList<T>::DescribeClass(Ve::ClassBuilder<VellStructureList>& c) {
  namespace P = VellStructureListPython;
  c.template Interface<IVellStructureList>();
  c.template Interface<ICopierCustomAssignment>();
  c.Method("clear", P::Clear, "Remove all items from the list");
  c.Method("append", P::Append<T>, "Appends a value to the list");
  c.Method("insert", P::Insert<T>, "Inserts a value to the list");
  c.Method("removeAt", P::RemoveAt,
           "Removes element at the given index\nArguments:\nindex - element index to remove");
  c.Method("GetStructureDefinition", P::GetStructureDefinition, "Gets the structure definition");
  c.Method("GetDefaultValue", P::GetDefaultValue,
           "Returns a tuple that is considered a default item value for the list or None if "
           "the\nlist does not have a specific default value");
}

// ---- the typed method bodies ----------------------------------------------------------

template <class T>
PyObject* VellStructureListPython::Put(IVellStructureList* list, PyObject* value,
                                       const Py_ssize_t* index) {
  T element{};
  if (!VellStructureList_ConvertOrRaise(list, value, &element)) return nullptr;
  return Done(index ? list->Insert(InsertPosition(*index, list->Count()), &element)
                    : list->Append(&element));
}

template <class T>
PyObject* VellStructureListPython::Append(PyObject* self, PyObject* args) {
  IVellStructureList* list = ListBehind(self);
  PyObject* value = nullptr;
  if (!list || !PyArg_ParseTuple(args, "O:append", &value)) return nullptr;
  return Put<T>(list, value, nullptr);
}

template <class T>
PyObject* VellStructureListPython::Insert(PyObject* self, PyObject* args) {
  IVellStructureList* list = ListBehind(self);
  Py_ssize_t index = 0;
  PyObject* value = nullptr;
  if (!list || !PyArg_ParseTuple(args, "nO:insert", &index, &value)) return nullptr;
  return Put<T>(list, value, &index);
}
