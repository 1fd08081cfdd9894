// The object list: an ordered container of object references that is itself an engine object,
// the Python class `vell.List`, and the slice list that Python's slicing makes from one.
#pragma once

#include <cstdint>
#include <vector>

#include "IList.h"
#include "VellListAllocator.h"
#include "VellClass.h"
#include "python/VellCopier.h"

// The list's IndexError: "(%s) Key %d out of range, size is %d, by %s" with the element class
// ("unknown" for a list of any object). Always false. Also used for Python indices too wide for
// the list's 32-bit ones, so the index is 64-bit here.
ZOR_API bool VellRaiseListIndexError(const ListInfo& info, int64_t index, int64_t count,
                                     const char* operation);

// The list's TypeError "Incorrect type", for an object without the element interface.
ZOR_API void VellRaiseIncorrectType();

class ZOR_API VellList : public IList, public ICopierCustomAssignment {
  VELL_CLASS(VellList, IList)

 public:
  // Every member below has an initialiser or is set by the constructor.
  using VellSetsEveryMember = VellList;

  // The generic list: any object.
  VellList();
  virtual ~VellList();

  int32_t Count() override;
  ListInfo* GetInfo(ListInfo* out) override;
  bool Insert(int32_t index, IRoot* item) override;
  bool Remove(int32_t index) override;
  bool Append(IRoot* item) override;
  IRoot* GetAt(int32_t index) override;
  int32_t FindKey(IRoot* item, int32_t start) override;
  bool Swap(int32_t a, int32_t b) override;
  void Sort(VellListCompare compare, void* context) override;
  IListNotify* SetOwner(IListNotify* owner) override;
  bool Move(int32_t from, int32_t to) override;

  bool AssignTo(ICopierCustomAssignment* target, ICopier* copier) override;

  // The storage read directly, for the Python fast paths of the generic list.
  size_t Size() const { return m_elements.size(); }
  IRoot* Element(size_t index) const { return m_elements[index]; }
  // A list of any object stores each element's root.
  bool HoldsRoots() const { return m_elementInterface == &IRoot::IID(); }

 protected:
  // A list of one class: its elements are asked for elementInterface.
  VellList(const Ve::IID* elementInterface, const Ve::Clsid* elementClass);

 private:
  bool InRange(int32_t index, const char* operation);
  void Notify(int32_t event, int32_t index, int32_t index2, IRoot* item);
  // The item's element interface (locked), or null with TypeError "Incorrect type".
  IRoot* AsElement(IRoot* item, int32_t queryFlags);
  // Takes over the caller's lock on a copy: its element (locked), or null with the copy
  // released and TypeError "Incorrect type".
  IRoot* AdoptElement(IRoot* copy);
  bool Store(size_t position, IRoot* item, int32_t eventIndex);

  // Each stored pointer holds one lock on its object.
  std::vector<IRoot*, VellListAllocator<IRoot*>> m_elements;
  IListNotify* m_owner = nullptr;  // not locked
  intptr_t m_sortOffset = 0;       // added to each pointer handed to Sort's callback
  const Ve::IID* m_elementInterface;
  const Ve::Clsid* m_elementClass;
};

// What Python's slicing makes: a `vell.List` that reports the ListInfo of its source.
class SliceList : public VellList {
 public:
  explicit SliceList(const ListInfo& source) : m_info(source) {}
  ListInfo* GetInfo(ListInfo* out) override;

 private:
  ListInfo m_info;
};

// A list of one class's objects: its elements are asked for E's own interface.
template <class E>
class VellListOf : public VellList {
 public:
  using VellSetsEveryMember = VellListOf;  // it adds no member
  VellListOf() : VellList(&E::IID(), &E::Clsid()) {}
};

using VellListObject = RootRefLockWR<VellList>;
using SliceListObject = RootRefLock<SliceList>;
