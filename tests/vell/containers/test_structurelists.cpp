// The structure list natively: contiguous elements, the change events (the Removed copy read
// during the call), Resize without events, Clear keeping the storage, AssignTo.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "VellStructureList.h"
#include "VellTestClasses.h"

namespace {

// One recorded call. The defaulted equality lets a test compare whole vectors, so the order of
// events, their indexes and the element bytes are checked in one step.
struct Event {
  int32_t event;
  int32_t index;
  std::string element;  // what the element held during the call ("" for null)
  bool operator==(const Event&) const = default;
};

// Records each event with the element's bytes as read inside the call.
template <class T>
class Recorder : public StructureListChangeCallback {
 public:
  void OnChange(int32_t event, const void* element, int32_t index,
                IVellStructureList* list) override {
    EXPECT_NE(list, nullptr);
    std::string bytes;
    // The explicit length keeps zero bytes, which a plain C string copy would stop at: an int32_t
    // of 7 contains three of them. T must be the list's own element type, since sizeof(T) bytes
    // are read from the pointer.
    if (element) bytes.assign(static_cast<const char*>(element), sizeof(T));
    events.push_back({event, index, bytes});
  }
  std::vector<Event> events;
};

// Gives a value the same raw byte form that Recorder stores, so expected and recorded elements can
// be compared as strings.
template <class T>
std::string Bytes(const T& value) {
  return std::string(reinterpret_cast<const char*>(&value), sizeof value);
}

class StructureLists : public ::testing::Test {
 protected:
  // The new object starts with one lock, held by the fixture and given back in TearDown. The lists
  // are members of this object, so references to them are good only until then.
  void SetUp() override { owner = VellNew<VellTestStructureListsObject>(); }
  void TearDown() override { owner->Unlock(); }
  VellTestStructureListsObject* owner = nullptr;
};

TEST_F(StructureLists, ElementsAreContiguous) {
  auto& list = owner->int32;
  for (int32_t i = 0; i < 5; ++i) ASSERT_TRUE(list.Append(&i));
  ASSERT_EQ(list.Count(), 5);
  ASSERT_EQ(list.GetElementSize(), 4);
  int32_t values[5];
  // Copies 5 * 4 = 20 bytes starting at the first element. The values come out as 0 to 4 only if
  // the elements lie side by side without gaps.
  std::memcpy(values, list.GetAt(0), static_cast<size_t>(list.Count() * list.GetElementSize()));
  for (int32_t i = 0; i < 5; ++i) EXPECT_EQ(values[i], i);
}

TEST_F(StructureLists, EachOperationSendsItsEvent) {
  auto& list = owner->int32;
  Recorder<int32_t> recorder;
  // The call returns the callback it replaces, which is null on a fresh list.
  EXPECT_EQ(list.SetChangeCallback(&recorder), nullptr);
  list.Clear();  // also when empty
  const int32_t a = 7, b = 8, c = 9;
  list.Append(&a);
  list.Insert(0, &b);
  // The list holds b, a at this point, so index 2 equals the count and the result is b, a, c.
  list.Insert(2, &c);  // at the count: appends
  list.NotifyChanged(1);
  // Removes b and leaves a, c. The event still carries b's bytes, although b is no longer an
  // element.
  list.RemoveAt(0);
  list.Resize(10);  // no event
  list.Resize(0);   // no event, no Cleared
  // The codes follow from the calls above: 2 for Clear, 0 for Append and Insert, 3 for
  // NotifyChanged, 1 for RemoveAt. Clear passes a null element and index 0.
  EXPECT_EQ(recorder.events, (std::vector<Event>{{2, 0, ""},
                                                 {0, 0, Bytes(a)},
                                                 {0, 0, Bytes(b)},
                                                 {0, 2, Bytes(c)},
                                                 {3, 1, Bytes(a)},
                                                 {1, 0, Bytes(b)}}));
  EXPECT_EQ(list.SetChangeCallback(nullptr), &recorder);
  list.Append(&a);
  EXPECT_EQ(recorder.events.size(), 6u);  // nothing told without a callback
}

TEST_F(StructureLists, ResizeGivesZerosAndEmptySharedStrings) {
  auto& list = owner->mixed;
  list.Resize(3);
  ASSERT_EQ(list.Count(), 3);
  for (int32_t i = 0; i < 3; ++i) {
    const auto* e = static_cast<const VellTestMixedStructure*>(list.GetAt(i));
    EXPECT_EQ(e->value, 0.0f);
    EXPECT_EQ(e->strings[0], VellSharedStringT<char>(""));
    // Stricter than the check before it: this compares addresses rather than text, so the field
    // must share the pool's own storage.
    EXPECT_EQ(e->strings[1].c_str(), VellAllocateSharedStringFromPool(""));
  }
  list.Resize(1);
  EXPECT_EQ(list.Count(), 1);
}

TEST_F(StructureLists, ClearKeepsTheStorage) {
  auto& list = owner->uint8;
  list.Resize(100);
  // Read after the growth to 100, so it is the figure Clear must leave unchanged while the count
  // drops to 0.
  const size_t capacity = list.Items().capacity();
  list.Clear();
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(list.Items().capacity(), capacity);
}

TEST_F(StructureLists, AssignToCopiesTheElementsAndTellsNoCallback) {
  auto* other = VellNew<VellTestStructureListsObject>();
  Recorder<uint16_t> source, target;
  owner->uint16.SetChangeCallback(&source);
  other->uint16.SetChangeCallback(&target);
  // Items() reaches the underlying vector directly and bypasses the callbacks. Both recorders are
  // therefore still empty when AssignTo runs, and an event found later could only come from it.
  for (uint16_t v : {1, 2, 3}) owner->uint16.Items().push_back(v);
  // An element already in the target shows that AssignTo replaces the contents: the result is 1,
  // 2, 3 with no 9 left.
  other->uint16.Items().push_back(9);
  ASSERT_TRUE(owner->uint16.AssignTo(&other->uint16, nullptr));
  EXPECT_EQ(other->uint16.Items(), owner->uint16.Items());
  EXPECT_TRUE(source.events.empty());
  EXPECT_TRUE(target.events.empty());
  // A null target, or one of another element type, is refused and nothing is written.
  EXPECT_FALSE(owner->uint16.AssignTo(nullptr, nullptr));
  // Both element types are two bytes wide, so matching sizes are not enough for the assignment to
  // be accepted.
  EXPECT_FALSE(owner->uint16.AssignTo(&other->int16, nullptr));
  EXPECT_EQ(other->int16.Count(), 0);
  // The fixture releases only owner, so this second object needs its own Unlock.
  other->Unlock();
}

TEST_F(StructureLists, LocksGoToTheOwner) {
  auto& list = owner->float16;
  // The list reports its owner's lock count, here the single lock taken in SetUp. Locking the list
  // below raises the owner's count to 2.
  EXPECT_EQ(list.GetLockCount(), 1);
  list.Lock();
  EXPECT_EQ(owner->GetLockCount(), 2);
  list.Unlock();
  EXPECT_EQ(list.IsAutomatic(), VELL_AUTOMATIC);
  void* weak = nullptr;
  ASSERT_TRUE(list.QueryInterface(IWeakObject::IID(), &weak));
  // Asking the list for the weak interface leads to the owner's root, so list and owner count as
  // one object. The successful query took a lock, which the next line returns.
  EXPECT_EQ(static_cast<IRoot*>(static_cast<IWeakObject*>(weak))->GetRoot(), owner->GetRoot());
  static_cast<IWeakObject*>(weak)->Unlock();
}

TEST_F(StructureLists, DefinitionsAndTheirCounts) {
  EXPECT_EQ(owner->mixed.GetFieldCount(), 2);
  EXPECT_EQ(owner->uint8.GetFieldCount(), 1);
  EXPECT_EQ(owner->matrix.GetElementSize(), 64);
  EXPECT_EQ(owner->string.GetElementSize(), 8);
  EXPECT_EQ(owner->enumeration.GetStructureDefinition()[0].typeCode, 0x0Au);
  EXPECT_EQ(owner->mixed.GetStructureDefinition()[1].typeCode, 0x25u);
  EXPECT_EQ(owner->matrix.GetStructureDefinition()[0].typeCode, 0x66u);
  EXPECT_EQ(kVellTestStructureFields[2].typeCode, 0x44u);
  // A null first member ends a definition table, so a table holding just that entry counts as zero
  // fields.
  const StructureFieldDescriptor empty[] = {{nullptr, 0, 0, nullptr}};
  EXPECT_EQ(StructureFieldCount(empty), 0);
  EXPECT_EQ(owner->int8.GetDefaultValue(), nullptr);
  EXPECT_FALSE(StructureFieldCodeValid(0x10));
  EXPECT_FALSE(StructureFieldCodeValid(0x200));
  // The argument is 0x1EF: the low nine bits without 0x10. It passes, while 0x10 alone and 0x200,
  // the first bit above that range, are refused.
  EXPECT_TRUE(StructureFieldCodeValid(0x1FF & ~0x10u));
  EXPECT_EQ(StructureFieldComponents(0x1E0), 16u);
}

}  // namespace

namespace {

std::vector<std::string> InterfaceNames(const Ve::ClassInfo* info) {
  std::vector<std::string> names;
  // The table carries no length. The walk relies on a last entry whose iid is null.
  for (const Ve::InterfaceEntry* e = info->interfaces; e->iid; ++e)
    names.push_back(e->iid->GetName());
  return names;
}

TEST(StructureListClasses, InterfaceTables) {
  using Names = std::vector<std::string>;
  const Ve::ClassInfo* list = VellStructureList<float>::ClassType_();
  EXPECT_EQ(InterfaceNames(list),
            (Names{"IRoot", "ClassDef", "IVellStructureList", "ICopierCustomAssignment"}));
  using List = VellStructureList<float>;
  // The offset is worked out from the class layout and compared with the table's fourth entry. It
  // is not zero, so a pointer to the list must be shifted to reach its ICopierCustomAssignment
  // part.
  const uint32_t copierPart = Ve::Detail::BaseOffset<List, ICopierCustomAssignment>();
  EXPECT_EQ(list->interfaces[3].offset, copierPart);
  EXPECT_NE(list->interfaces[3].offset, 0u);
  EXPECT_STREQ(list->clsid->GetName(), "StructureList");
  EXPECT_NE(VellStructureList<int8_t>::ClassType_(), list);  // one record per element type
  // The records differ per element type, yet they share one class id value.
  EXPECT_EQ(*VellStructureList<int8_t>::ClassType_()->clsid, *list->clsid);
  for (const Ve::ClassInfo* info :
       {VellTestHelperAttributes::ClassType_(), VellTestHelperProperties::ClassType_(),
        VellTestStructureLists::ClassType_()}) {
    const std::string own = info->clsid->GetName();
    EXPECT_EQ(InterfaceNames(info), (Names{"IRoot", own, own}));
  }
}

}  // namespace
