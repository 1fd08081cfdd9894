// The object list.
#include "VellList.h"

#include <Python.h>

#include <algorithm>
#include <cinttypes>
#include <new>
#include <string>

#include "VellPrefetch.h"
#include "python/VellModuleRegistry.h"
#include "python/VellQueried.h"

bool VellRaiseListIndexError(const ListInfo& info, int64_t index, int64_t count,
                             const char* operation) {
  const std::string elementClass = info.elementClass ? std::string(info.elementClass->GetModule()) +
                                                           "." + info.elementClass->GetName()
                                                     : "unknown";
  PyErr_Format(PyExc_IndexError, "(%s) Key %" PRId64 " out of range, size is %" PRId64 ", by %s",
               elementClass.c_str(), index, count, operation);
  return false;
}

void VellRaiseIncorrectType() {
  PyErr_SetString(PyExc_TypeError, "Incorrect type");
}

VellList::VellList() : VellList(&IRoot::IID(), nullptr) {}

VellList::VellList(const Ve::IID* elementInterface, const Ve::Clsid* elementClass)
    : m_elementInterface(elementInterface), m_elementClass(elementClass) {}

VellList::~VellList() {
  m_owner = nullptr;
  const size_t count = m_elements.size();
  for (size_t i = 0; i < count; ++i) {
    // The next element's count is on its way while this one is released.
    if (i + 1 < count) VellPrefetchObject(m_elements[i + 1]);
    m_elements[i]->Unlock();
  }
}

int32_t VellList::Count() {
  return static_cast<int32_t>(m_elements.size());
}

ListInfo* VellList::GetInfo(ListInfo* out) {
  out->elementInterface = m_elementInterface;
  out->elementClass = m_elementClass;
  out->flags = 0;
  out->owner = m_owner;
  return out;
}

bool VellList::InRange(int32_t index, const char* operation) {
  if (index >= 0 && static_cast<size_t>(index) < m_elements.size()) [[likely]]
    return true;
  ListInfo info;
  return VellRaiseListIndexError(*GetInfo(&info), index, Count(), operation);
}

void VellList::Notify(int32_t event, int32_t index, int32_t index2, IRoot* item) {
  if (m_owner) m_owner->ListChanged(event, index, index2, item, this);
}

IRoot* VellList::AsElement(IRoot* item, int32_t queryFlags) {
  if (m_elementInterface == &IRoot::IID()) {  // the generic list: what a query for IRoot gives
    IRoot* root = item->GetRoot();
    root->Lock();
    return root;
  }
  void* element = nullptr;
  if (!item->QueryInterface(*m_elementInterface, &element, queryFlags) || !element) {
    VellRaiseIncorrectType();
    return nullptr;
  }
  return static_cast<IRoot*>(element);
}

bool VellList::Store(size_t position, IRoot* item, int32_t eventIndex) {
  IRoot* element = AsElement(item, VELLQI_SILENT);
  if (!element) return false;
  try {
    m_elements.insert(m_elements.begin() + static_cast<ptrdiff_t>(position), element);
  } catch (const std::bad_alloc&) {
    element->Unlock();
    PyErr_NoMemory();
    return false;
  }
  Notify(IListNotify::Inserted, eventIndex, 0, element);
  return true;
}

bool VellList::Insert(int32_t index, IRoot* item) {
  if (!item) return false;
  if (index < -1 || index > Count()) {
    ListInfo info;
    return VellRaiseListIndexError(*GetInfo(&info), index, Count(), "Insert");
  }
  const size_t position = index == -1 ? m_elements.size() : static_cast<size_t>(index);
  return Store(position, item, static_cast<int32_t>(position));
}

bool VellList::Append(IRoot* item) {
  if (!item) return false;
  return Store(m_elements.size(), item, Count() + 1);
}

bool VellList::Remove(int32_t index) {
  if (index == -1) {
    if (m_elements.empty()) return true;
    Notify(IListNotify::Emptied, 0, 0, nullptr);
    while (!m_elements.empty()) {
      IRoot* element = m_elements.back();
      m_elements.pop_back();
      element->Unlock();
    }
    return true;
  }
  if (!InRange(index, "Remove")) return false;
  IRoot* element = m_elements[static_cast<size_t>(index)];
  m_elements.erase(m_elements.begin() + index);
  Notify(IListNotify::Removed, index, 0, element);
  element->Unlock();
  return true;
}

IRoot* VellList::GetAt(int32_t index) {
  if (!InRange(index, "GetAt")) return nullptr;
  return m_elements[static_cast<size_t>(index)];
}

int32_t VellList::FindKey(IRoot* item, int32_t start) {
  if (!item) return -1;
  if (start != 0 && !InRange(start, "FindKey")) return -1;
  IRoot* identity = nullptr;
  if (!item->QueryInterface(IRoot::IID(), reinterpret_cast<void**>(&identity), VELLQI_SILENT) ||
      !identity)
    return -1;
  identity->Unlock();  // only its address is compared
  const auto found = std::find(m_elements.begin() + start, m_elements.end(), identity);
  return found == m_elements.end() ? -1 : static_cast<int32_t>(found - m_elements.begin());
}

bool VellList::Swap(int32_t a, int32_t b) {
  if (!InRange(a, "Swap(a)") || !InRange(b, "Swap(b)")) return false;
  std::swap(m_elements[static_cast<size_t>(a)], m_elements[static_cast<size_t>(b)]);
  Notify(IListNotify::Swapped, a, b, nullptr);
  return true;
}

bool VellList::Move(int32_t from, int32_t to) {
  if (!InRange(from, "Move(from)") || !InRange(to, "Move(to)")) return false;
  const auto first = m_elements.begin();
  if (from < to)
    std::rotate(first + from, first + from + 1, first + to + 1);
  else
    std::rotate(first + to, first + from, first + from + 1);
  Notify(IListNotify::Moved, from, to, nullptr);
  return true;
}

void VellList::Sort(VellListCompare compare, void* context) {
  if (!compare) return;
  const intptr_t offset = m_sortOffset;
  std::sort(m_elements.begin(), m_elements.end(), [&](IRoot* a, IRoot* b) {
    return compare(context, reinterpret_cast<char*>(a) + offset,
                   reinterpret_cast<char*>(b) + offset);
  });
}

IListNotify* VellList::SetOwner(IListNotify* owner) {
  m_owner = owner;
  return owner;
}

inline IRoot* VellList::AdoptElement(IRoot* copy) {
  if (HoldsRoots()) {
    IRoot* root = copy->GetRoot();
    if (root == copy) return copy;  // the caller's lock becomes the stored pointer's
    root->Lock();
    copy->Unlock();
    return root;
  }
  IRoot* element = AsElement(copy, 0);
  copy->Unlock();
  return element;
}

bool VellList::AssignTo(ICopierCustomAssignment* targetPart, ICopier* copier) {
  // The copier hands over the destination's part, and the destination is of this class.
  auto* target = static_cast<VellList*>(targetPart);
  if (target == this) return true;  // copied into itself: emptying it first would lose it all
  if (!target || !copier || !target->Remove(-1)) return false;
  const size_t count = m_elements.size();
  if (count == 0) return true;
  try {
    target->m_elements.reserve(count);
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return false;
  }
  IRoot* const* sources = m_elements.data();
  // The elements lie apart in memory, and so do their entries in the copier's map: what the
  // copy of an element reads is loaded while the elements before it are copied.
  Copier* hints =
      copier->ClassType() == Copier::ClassType_() ? static_cast<Copier*>(copier) : nullptr;
  constexpr size_t kLookUpAhead = 4;
  // The clones found while loading ahead, by element index modulo kLookUpAhead: each is found
  // once, just before its element's turn (the first few before the loop).
  IRoot* known[kLookUpAhead] = {};
  if (hints) {
    hints->ExpectClones(count);
    const size_t ahead = count < kLookUpAhead ? count : kLookUpAhead;
    for (size_t i = 0; i < ahead; ++i) hints->PrefetchLookUp(sources[i]);
    for (size_t i = 0; i < ahead; ++i) known[i] = hints->PrefetchClone(sources[i]);
  }
  for (size_t i = 0; i < count; ++i) {
    if (i + 1 < count) {
      VellPrefetch(sources[i + 1]);  // the copier's first read of an element not copied yet
      if (hints) {
        if (i + kLookUpAhead < count) hints->PrefetchLookUp(sources[i + kLookUpAhead]);
        if (i + 1 >= kLookUpAhead)
          known[(i + 1) % kLookUpAhead] = hints->PrefetchClone(sources[i + 1]);
      }
    }
    IRoot* copy = hints ? hints->HandOutKnownClone(known[i % kLookUpAhead]) : nullptr;
    if (!copy) {
      const bool copied = copier->CopyTo(sources[i], &copy);
      if (!copy) return false;  // the target keeps the elements already copied
      if (!copied) {
        copy->Unlock();
        return false;
      }
    }
    IRoot* stored = target->AdoptElement(copy);
    if (!stored) return false;
    target->m_elements.push_back(stored);  // within the reserved size: no allocation
  }
  target->Notify(IListNotify::Assigned, 0, 0, nullptr);
  return true;
}

ListInfo* SliceList::GetInfo(ListInfo* out) {
  // The source's element type and flags, but the slice's own owner: the source's may be gone.
  IListNotify* owner = VellList::GetInfo(out)->owner;
  *out = m_info;
  out->owner = owner;
  return out;
}

VELL_DEFINE_CLASS_WITH_IID(VellList, "vell", "List", "_ClassDef", "") {
  c.Interface<IList>();
  c.Interface<ICopierCustomAssignment>();
}

namespace {
VellRegisterClass s_list(VELL_CLASS_REGISTRATION(VellListObject, 0));
}  // namespace
