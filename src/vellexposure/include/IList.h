// The object list's interfaces: the list itself, what it says about its elements, and the
// owner that is told of every change.
#pragma once

#include <cstdint>

#include "IRoot.h"

class IList;

// Told of a list's changes; the list holds the owner as a plain pointer.
class IListNotify : public IRoot {
 public:
  VELL_INTERFACE_ID(IListNotify)

  // The events and what index, index2 and item carry for each.
  enum Event : int32_t {
    Assigned = 6,  // a copy filled the list (0, 0, null)
    Emptied = 7,   // Remove(-1) of a non-empty list, before anything goes (0, 0, null)
    Inserted = 8,  // Insert: the new index; Append: the count after it (item: the element)
    Removed = 9,   // one element, before it is released (its former index, 0, the element)
    Swapped = 10,  // (a, b, null)
    Moved = 12,    // (from, to, null)
  };

  virtual void ListChanged(int32_t event, int32_t index, int32_t index2, IRoot* item,
                           IList* list) = 0;

 protected:
  ~IListNotify() = default;
};

struct ListInfo {
  // Bits honoured by the Python list methods.
  enum Flags : uint32_t { NoInsert = 1, NoRemove = 2, NoReverse = 4 };

  const Ve::IID* elementInterface = nullptr;
  const Ve::Clsid* elementClass = nullptr;  // null: any object
  uint32_t flags = 0;
  IListNotify* owner = nullptr;
};

// Called by Sort as (context, a, b): true when a must come before b.
using VellListCompare = bool (*)(void* context, void* a, void* b);

class IList : public IRoot {
 public:
  VELL_INTERFACE_ID(IList)

  virtual int32_t Count() = 0;
  virtual ListInfo* GetInfo(ListInfo* out) = 0;
  virtual bool Insert(int32_t index, IRoot* item) = 0;
  virtual bool Remove(int32_t index) = 0;
  virtual bool Append(IRoot* item) = 0;
  // No reference added.
  virtual IRoot* GetAt(int32_t index) = 0;
  virtual int32_t FindKey(IRoot* item, int32_t start) = 0;
  virtual bool Swap(int32_t a, int32_t b) = 0;
  virtual void Sort(VellListCompare compare, void* context) = 0;
  virtual IListNotify* SetOwner(IListNotify* owner) = 0;
  virtual bool Move(int32_t from, int32_t to) = 0;

 protected:
  ~IList() = default;
};
