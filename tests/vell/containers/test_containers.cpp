// The object list and dictionary natively: owner events, index errors, copies and releases.
// Their errors are Python exceptions, so an interpreter runs for the whole suite.
#include <Python.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "VellDict.h"
#include "VellInterfacePart.h"
#include "VellList.h"
#include "VellTextMap.h"
#include "ZorMemoryTracker.h"
#include "python/VellCopier.h"
#include "python/VellVarHandler.h"

#if defined(__SANITIZE_ADDRESS__)
// The interpreter keeps some memory past finalisation by design; our own leaks still count.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
  return "leak:libpython3.11.so\n";
}
#endif

namespace {

class PythonEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { Py_InitializeEx(0); }
};
const auto* const s_python = ::testing::AddGlobalTestEnvironment(new PythonEnvironment);

// The pending Python error's text, cleared ("" when none).
std::string TakeError(PyObject* expectedClass) {
  if (!PyErr_Occurred()) return "";
  EXPECT_TRUE(PyErr_ExceptionMatches(expectedClass));
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyObject* text = PyObject_Str(value);
  std::string result = text ? PyUnicode_AsUTF8(text) : "?";
  Py_XDECREF(text);
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(traceback);
  return result;
}

struct Change {
  int32_t event, index, index2;
  IRoot* item;
  bool operator==(const Change&) const = default;
};

class RecordingOwner : public IListNotify {
  VELL_CLASS(RecordingOwner, IListNotify)
 public:
  void ListChanged(int32_t event, int32_t index, int32_t index2, IRoot* item, IList*) override {
    events.push_back({event, index, index2, item});
  }
  std::vector<Change> events;
};

// An element that records the order in which it is released for the last time.
class Element : public IRoot {
  VELL_CLASS(Element, IRoot)
 public:
  static std::vector<int>& Released() {
    static std::vector<int> released;
    return released;
  }
  ~Element() { Released().push_back(id); }
  int id = 0;
};

}  // namespace

VELL_DEFINE_CLASS(RecordingOwner, "tests", "RecordingOwner", "") {
  c.Interface<IListNotify>();
}
VELL_DEFINE_CLASS(Element, "tests", "Element", "") {}

namespace {
// Two interfaces, so an object has a part away from its root.
class IFirstPart : public IRoot {
 public:
  VELL_INTERFACE_ID(IFirstPart)

 protected:
  ~IFirstPart() = default;
};
class ISecondPart : public IRoot {
 public:
  VELL_INTERFACE_ID(ISecondPart)

 protected:
  ~ISecondPart() = default;
};

class TwoParts : public IFirstPart, public ISecondPart {
  VELL_CLASS(TwoParts, IFirstPart)
};
}  // namespace

VELL_DEFINE_CLASS(TwoParts, "tests", "TwoParts", "") {
  c.Interface<IFirstPart>();
  c.Interface<ISecondPart>();
}

namespace {

using ElementObject = RootRefLock<Element>;

class Lists : public ::testing::Test {
 protected:
  void SetUp() override {
    list = VellNew<VellListObject>();
    list->SetOwner(&owner);
    for (int i = 0; i < 3; ++i) {
      elements[i] = VellNew<ElementObject>();
      elements[i]->id = i;
    }
    Element::Released().clear();
  }
  void TearDown() override {
    list->Unlock();
    for (auto* e : elements)
      if (e) e->Unlock();
  }
  void Fill() {
    for (auto* e : elements) ASSERT_TRUE(list->Append(e));
    owner.events.clear();
  }
  // The list's references alone keep the elements.
  void HandOver() {
    for (auto*& e : elements) {
      e->Unlock();
      e = nullptr;
    }
  }

  RootNoLock<RecordingOwner> owner;
  VellListObject* list = nullptr;
  ElementObject* elements[3] = {};
};

TEST_F(Lists, EachChangeTellsTheOwnerItsEventAndIndex) {
  ASSERT_TRUE(list->Append(elements[0]));
  ASSERT_TRUE(list->Insert(-1, elements[1]));
  ASSERT_TRUE(list->Insert(0, elements[2]));
  ASSERT_TRUE(list->Swap(0, 2));
  ASSERT_TRUE(list->Move(0, 2));
  ASSERT_TRUE(list->Remove(1));
  const std::vector<Change> expected = {
      {8, 1, 0, elements[0]}, {8, 1, 0, elements[1]}, {8, 0, 0, elements[2]},
      {10, 0, 2, nullptr},    {12, 0, 2, nullptr},    {9, 1, 0, elements[2]},
  };
  EXPECT_EQ(owner.events, expected);
  EXPECT_EQ(list->SetOwner(nullptr), nullptr);
  ASSERT_TRUE(list->Append(elements[0]));
  EXPECT_EQ(owner.events.size(), expected.size());
}

TEST_F(Lists, RemovingAllOfAnEmptyListSendsNothing) {
  EXPECT_TRUE(list->Remove(-1));
  EXPECT_TRUE(owner.events.empty());
}

TEST_F(Lists, RemovingAllSendsOneEventAndReleasesFromTheBack) {
  Fill();
  HandOver();
  EXPECT_TRUE(list->Remove(-1));
  EXPECT_EQ(owner.events, (std::vector<Change>{{7, 0, 0, nullptr}}));
  EXPECT_EQ(Element::Released(), (std::vector<int>{2, 1, 0}));
  EXPECT_EQ(list->Count(), 0);
}

TEST_F(Lists, IndexErrorsNameTheOperationAndLeaveTheListAlone) {
  Fill();
  struct Case {
    bool (*call)(IList*, IRoot*);
    const char* text;
  };
  const Case cases[] = {
      {[](IList* l, IRoot* x) { return l->Insert(4, x); },
       "Key 4 out of range, size is 3, by Insert"},
      {[](IList* l, IRoot*) { return l->Remove(3); }, "Key 3 out of range, size is 3, by Remove"},
      {[](IList* l, IRoot*) { return l->GetAt(-1) != nullptr; },
       "Key -1 out of range, size is 3, by GetAt"},
      {[](IList* l, IRoot* x) { return l->FindKey(x, 3) >= 0; },
       "Key 3 out of range, size is 3, by FindKey"},
      {[](IList* l, IRoot*) { return l->Swap(3, 0); }, "Key 3 out of range, size is 3, by Swap(a)"},
      {[](IList* l, IRoot*) { return l->Swap(0, -2); },
       "Key -2 out of range, size is 3, by Swap(b)"},
      {[](IList* l, IRoot*) { return l->Move(5, 0); },
       "Key 5 out of range, size is 3, by Move(from)"},
      {[](IList* l, IRoot*) { return l->Move(0, 3); },
       "Key 3 out of range, size is 3, by Move(to)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_FALSE(c.call(list, elements[0]));
    EXPECT_EQ(TakeError(PyExc_IndexError), std::string("(unknown) ") + c.text);
    EXPECT_EQ(list->Count(), 3);
    EXPECT_TRUE(owner.events.empty());
  }
}

TEST_F(Lists, NullItemsAndEmptySearchesFailWithoutAnError) {
  EXPECT_FALSE(list->Insert(0, nullptr));
  EXPECT_FALSE(list->Append(nullptr));
  EXPECT_EQ(list->FindKey(elements[0], 0), -1);
  EXPECT_EQ(TakeError(PyExc_Exception), "");
}

TEST_F(Lists, AListOfOneClassRefusesOtherObjects) {
  struct OfRecordingOwners : VellList {
    OfRecordingOwners() : VellList(&RecordingOwner::IID(), &RecordingOwner::Clsid()) {}
  };
  RootNoLock<OfRecordingOwners> typed;
  EXPECT_FALSE(typed.Append(elements[0]));
  EXPECT_EQ(TakeError(PyExc_TypeError), "Incorrect type");
  EXPECT_EQ(typed.Count(), 0);
  EXPECT_FALSE(typed.Remove(0));
  EXPECT_EQ(TakeError(PyExc_IndexError),
            "(tests.RecordingOwner) Key 0 out of range, size is 0, by Remove");
}

TEST_F(Lists, ACopyClonesAnElementHeldTwiceOnce) {
  ASSERT_TRUE(list->Append(elements[0]));
  ASSERT_TRUE(list->Append(elements[1]));
  ASSERT_TRUE(list->Append(elements[0]));
  VellListObject* target = VellNew<VellListObject>();
  RootNoLock<RecordingOwner> targetOwner;
  target->SetOwner(&targetOwner);
  RootNoLockWR<Copier> copier;
  IRoot* destination = target->GetRoot();
  // The elements' class is not registered: register it for the clone.
  static const Ve::ClassRegistration registration[] = {VELL_CLASS_REGISTRATION(ElementObject, 0),
                                                       {nullptr, nullptr, 0}};
  VeClasses->RegisterClass(registration);
  ASSERT_TRUE(copier.CopyTo(list->GetRoot(), &destination));
  ASSERT_EQ(target->Count(), 3);
  EXPECT_EQ(target->GetAt(0), target->GetAt(2));
  EXPECT_NE(target->GetAt(0), target->GetAt(1));
  EXPECT_NE(target->GetAt(0), elements[0]->GetRoot());
  EXPECT_EQ(targetOwner.events, (std::vector<Change>{{6, 0, 0, nullptr}}));
  target->SetOwner(nullptr);
  target->Unlock();
  VeClasses->UnregisterClsids(registration);
}

// The copier hands out the clone of an element met again in a run without a call of its own,
// but only while no pre-copy callback is set: the callback is asked for every element, also one
// cloned before in the run, and what it answers holds for that element.
TEST_F(Lists, APreCopyCallbackIsAskedForEveryElementAlsoOneMetAgain) {
  static const Ve::ClassRegistration registration[] = {VELL_CLASS_REGISTRATION(ElementObject, 0),
                                                       {nullptr, nullptr, 0}};
  VeClasses->RegisterClass(registration);
  for (int i : {0, 1, 0, 2, 0, 1}) ASSERT_TRUE(list->Append(elements[i]));
  struct Asked {
    IRoot* list;
    std::vector<IRoot*> elements;
    IRoot* replacement;  // handed out for the second sighting of an element, when set
  };
  struct Case {
    const char* name;
    bool replaceSecondSightings;
  };
  for (const Case& c : {Case{"continue", false}, Case{"replace", true}}) {
    SCOPED_TRACE(c.name);
    Asked asked{list->GetRoot(), {}, c.replaceSecondSightings ? elements[2]->GetRoot() : nullptr};
    RootNoLockWR<Copier> copier;
    copier.SetPreCopyCallback(
        [](IRoot* s, IRoot** d, ICopier*, void* p) -> int32_t {
          auto* a = static_cast<Asked*>(p);
          if (s == a->list) return 2;
          const bool seen =
              std::find(a->elements.begin(), a->elements.end(), s) != a->elements.end();
          a->elements.push_back(s);
          if (!seen || !a->replacement) return 2;
          a->replacement->Lock();
          *d = a->replacement;
          return 0;
        },
        &asked);
    VellListObject* target = VellNew<VellListObject>();
    IRoot* destination = target->GetRoot();
    ASSERT_TRUE(copier.CopyTo(list->GetRoot(), &destination));
    const std::vector<IRoot*> expected{elements[0], elements[1], elements[0],
                                       elements[2], elements[0], elements[1]};
    EXPECT_EQ(asked.elements, expected);
    ASSERT_EQ(target->Count(), 6);
    // Positions 2, 4 and 5 hold second sightings: the replacement, or the clone made first.
    for (int32_t at : {2, 4, 5})
      EXPECT_EQ(target->GetAt(at), c.replaceSecondSightings ? elements[2]->GetRoot()
                                                            : target->GetAt(at == 5 ? 1 : 0));
    EXPECT_NE(target->GetAt(0), elements[0]->GetRoot());
    target->Unlock();
  }
  VeClasses->UnregisterClsids(registration);
}

// A list says it sets every member, so it is built without zeroing first: one built in a block
// whose every byte was set before is a new list all the same.
TEST(ListCreation, ANewListInADirtyBlockIsEmptyAndUnowned) {
  static_assert(VellSetsEveryMember<VellListObject>);
  static_assert(VellSetsEveryMember<RootRefLockWR<VellListOf<Element>>>);
  const int32_t live = VellList::ClassType_()->liveCount.load();
  void* block = VellCreateObjectBlock(sizeof(VellListObject), "VellList");
  ASSERT_NE(block, nullptr);
  std::memset(block, 0xA5, sizeof(VellListObject));
  asm volatile("" : : "r"(block) : "memory");  // the bytes stay for the construction
  VellListObject* list = VellConstructObject<VellListObject>(block);
  EXPECT_EQ(list->Count(), 0);
  EXPECT_EQ(list->Size(), 0u);
  EXPECT_EQ(list->GetLockCount(), 1);
  EXPECT_EQ(VellList::ClassType_()->liveCount.load(), live + 1);
  ListInfo info;
  list->GetInfo(&info);
  EXPECT_EQ(info.elementInterface, &IRoot::IID());
  EXPECT_EQ(info.elementClass, nullptr);
  EXPECT_EQ(info.flags, 0u);
  EXPECT_EQ(info.owner, nullptr);
  ElementObject* element = VellNew<ElementObject>();
  ASSERT_TRUE(list->Append(element));
  element->Unlock();
  // No weak reference was left in it: the last release destroys it, and the element with it.
  Element::Released().clear();
  EXPECT_EQ(list->Unlock(), 0);
  EXPECT_EQ(Element::Released().size(), 1u);
  EXPECT_EQ(VellList::ClassType_()->liveCount.load(), live);
}

using TwoPartsObject = RootRefLock<TwoParts>;

// What a copier's callback does within the run: copies probe.part once, keeping the result.
struct PartProbe {
  IRoot* root;
  IRoot* part;
  IRoot* viaPart = nullptr;
  bool done = false;
  void CopyPart(IRoot* source, ICopier* copier) {
    if (done || source != root) return;
    done = true;
    EXPECT_TRUE(copier->CopyTo(part, &viaPart));
  }
};

// The copier looks an object up by the pointer it is given before asking for its root: an
// object met through a part away from its root and through its root is one clone, whichever
// comes first.
TEST(Copies, AnObjectMetThroughTwoPartsIsClonedOnce) {
  static const Ve::ClassRegistration registration[] = {VELL_CLASS_REGISTRATION(TwoPartsObject, 0),
                                                       {nullptr, nullptr, 0}};
  VeClasses->RegisterClass(registration);
  for (const bool partFirst : {true, false}) {
    SCOPED_TRACE(partFirst ? "part first" : "root first");
    TwoPartsObject* x = VellNew<TwoPartsObject>();
    void* part = nullptr;
    ASSERT_TRUE(x->QueryInterface(ISecondPart::IID(), &part));
    ASSERT_NE(part, static_cast<void*>(x->GetRoot()));
    VellListObject* source = VellNew<VellListObject>();
    ASSERT_TRUE(source->Append(x->GetRoot()));
    const int32_t live = TwoParts::ClassType_()->liveCount.load();
    PartProbe probe{x->GetRoot(), static_cast<IRoot*>(part)};
    RootNoLockWR<Copier> copier;
    if (partFirst)
      copier.SetPreCopyCallback(
          [](IRoot* s, IRoot**, ICopier* c, void* p) -> int32_t {
            static_cast<PartProbe*>(p)->CopyPart(s, c);
            return 2;
          },
          &probe);
    else
      copier.SetPostCopyCallback([](IRoot* s, IRoot**, ICopier* c,
                                    void* p) { static_cast<PartProbe*>(p)->CopyPart(s, c); },
                                 &probe);
    // Lists are not registered here: the copy goes into a list of ours.
    IRoot* clone = VellNew<VellListObject>()->GetRoot();
    ASSERT_TRUE(copier.CopyTo(source->GetRoot(), &clone));
    ASSERT_TRUE(probe.viaPart);
    auto* cloned = static_cast<IList*>(VellInterfacePart(clone, IList::IID()));
    ASSERT_EQ(cloned->Count(), 1);
    EXPECT_EQ(cloned->GetAt(0), probe.viaPart->GetRoot());
    EXPECT_NE(probe.viaPart->GetRoot(), x->GetRoot());
    EXPECT_EQ(TwoParts::ClassType_()->liveCount.load(), live + 1);
    probe.viaPart->Unlock();
    clone->Unlock();
    source->Unlock();
    static_cast<IRoot*>(part)->Unlock();
    x->Unlock();
  }
  VeClasses->UnregisterClsids(registration);
}

// A copy started inside another copy's run has a map of its own; a run that ended leaves
// nothing for the next: each clones afresh, and each keeps its own sharing.
TEST(Copies, ACopyInsideACopyAndTheNextCopyCloneAfresh) {
  static const Ve::ClassRegistration registration[] = {VELL_CLASS_REGISTRATION(TwoPartsObject, 0),
                                                       {nullptr, nullptr, 0}};
  VeClasses->RegisterClass(registration);
  TwoPartsObject* x = VellNew<TwoPartsObject>();
  VellListObject* source = VellNew<VellListObject>();
  ASSERT_TRUE(source->Append(x->GetRoot()));
  ASSERT_TRUE(source->Append(x->GetRoot()));
  struct Inner {
    IRoot* x;
    IRoot* clone = nullptr;
  } inner{x->GetRoot()};
  RootNoLockWR<Copier> copier;
  copier.SetPreCopyCallback(
      [](IRoot* s, IRoot**, ICopier*, void* p) -> int32_t {
        auto* in = static_cast<Inner*>(p);
        if (s == in->x && !in->clone) {
          RootNoLockWR<Copier> nested;
          EXPECT_TRUE(nested.CopyTo(s, &in->clone));
        }
        return 2;
      },
      &inner);
  // Lists are not registered here: the copies go into lists of ours.
  IRoot* first = VellNew<VellListObject>()->GetRoot();
  ASSERT_TRUE(copier.CopyTo(source->GetRoot(), &first));
  auto* firstList = static_cast<IList*>(VellInterfacePart(first, IList::IID()));
  ASSERT_EQ(firstList->Count(), 2);
  EXPECT_EQ(firstList->GetAt(0), firstList->GetAt(1));
  ASSERT_TRUE(inner.clone);
  EXPECT_NE(inner.clone->GetRoot(), firstList->GetAt(0));
  EXPECT_NE(inner.clone->GetRoot(), x->GetRoot());

  RootNoLockWR<Copier> next;
  IRoot* second = VellNew<VellListObject>()->GetRoot();
  ASSERT_TRUE(next.CopyTo(source->GetRoot(), &second));
  auto* secondList = static_cast<IList*>(VellInterfacePart(second, IList::IID()));
  ASSERT_EQ(secondList->Count(), 2);
  EXPECT_EQ(secondList->GetAt(0), secondList->GetAt(1));
  EXPECT_NE(secondList->GetAt(0), firstList->GetAt(0));
  second->Unlock();
  first->Unlock();
  inner.clone->Unlock();
  source->Unlock();
  x->Unlock();
  VeClasses->UnregisterClsids(registration);
}

// A list of the objects that answer ISecondPart: its elements are those parts.
class SecondPartList : public VellList {
 public:
  SecondPartList() : VellList(&ISecondPart::IID(), nullptr) {}
};
using SecondPartListObject = RootRefLockWR<SecondPartList>;

// What the pre-copy callback hands out for every element: `given`, locked once for the list.
struct Replacement {
  IRoot* list;
  IRoot* given;
};

// The list keeps the lock a copy comes with, whatever the copy is: the root itself, a part
// away from its root (stored as the root), the element part a typed list asks for, or an
// object the typed list refuses (released again, the target left empty).
TEST(Copies, AListCopyHoldsEachCopiedElementWithOneLock) {
  struct Case {
    const char* name;
    bool typed;
    bool givePart;     // hand out x's ISecondPart, else its root
    bool giveOther;    // hand out an object without ISecondPart
    bool stored;       // the copy succeeds with one element per source element
    bool storedIsPart; // the element stored is x's ISecondPart, else its root
  };
  const Case cases[] = {
      {"generic list, root", false, false, false, true, false},
      {"generic list, part", false, true, false, true, false},
      {"typed list, root", true, false, false, true, true},
      {"typed list, part", true, true, false, true, true},
      {"typed list, refused", true, false, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TwoPartsObject* x = VellNew<TwoPartsObject>();
    ElementObject* other = VellNew<ElementObject>();
    void* part = nullptr;
    ASSERT_TRUE(x->QueryInterface(ISecondPart::IID(), &part));
    auto* secondPart = static_cast<IRoot*>(part);
    IRoot* source = c.typed ? VellNew<SecondPartListObject>()->GetRoot()
                            : VellNew<VellListObject>()->GetRoot();
    IRoot* target = c.typed ? VellNew<SecondPartListObject>()->GetRoot()
                            : VellNew<VellListObject>()->GetRoot();
    auto* sourceList = static_cast<IList*>(VellInterfacePart(source, IList::IID()));
    auto* targetList = static_cast<IList*>(VellInterfacePart(target, IList::IID()));
    ASSERT_TRUE(sourceList->Append(x->GetRoot()));
    ASSERT_TRUE(sourceList->Append(x->GetRoot()));
    const int32_t xLocks = x->GetLockCount();
    const int32_t otherLocks = other->GetLockCount();

    Replacement replacement{source, c.giveOther  ? other->GetRoot()
                                    : c.givePart ? secondPart
                                                 : x->GetRoot()};
    RootNoLockWR<Copier> copier;
    copier.SetPreCopyCallback(
        [](IRoot* s, IRoot** d, ICopier*, void* p) -> int32_t {
          auto* r = static_cast<Replacement*>(p);
          if (s == r->list) return 2;
          r->given->Lock();
          *d = r->given;
          return 0;
        },
        &replacement);
    IRoot* destination = target;
    EXPECT_EQ(copier.CopyTo(source, &destination), c.stored);
    if (c.stored) {
      ASSERT_EQ(targetList->Count(), 2);
      IRoot* expected = c.storedIsPart ? secondPart : x->GetRoot();
      EXPECT_EQ(targetList->GetAt(0), expected);
      EXPECT_EQ(targetList->GetAt(1), expected);
      EXPECT_EQ(x->GetLockCount(), xLocks + 2);
    } else {
      EXPECT_EQ(TakeError(PyExc_TypeError), "Incorrect type");
      EXPECT_EQ(targetList->Count(), 0);
      EXPECT_EQ(x->GetLockCount(), xLocks);
    }
    EXPECT_EQ(other->GetLockCount(), otherLocks);
    target->Unlock();
    EXPECT_EQ(x->GetLockCount(), xLocks);
    source->Unlock();
    secondPart->Unlock();
    other->Unlock();
    x->Unlock();
  }
}

// A copier that is not the module's own class: lists copied through it take none of the hints
// they give that class, and must copy alike.
class OtherCopier : public Copier {
 public:
  const Ve::ClassInfo* ClassType() override { return RecordingOwner::ClassType_(); }
};

// The identity of every element of a list and the lists in it, in order, each object replaced
// by the number of its first sighting: equal for two graphs of the same shape.
void Shape(IRoot* list, std::map<IRoot*, int>& seen, std::vector<int>& out) {
  auto* l = static_cast<IList*>(VellInterfacePart(list, IList::IID()));
  for (int32_t i = 0; i < l->Count(); ++i) {
    IRoot* e = l->GetAt(i)->GetRoot();
    const auto [at, first] = seen.emplace(e, static_cast<int>(seen.size()));
    out.push_back(at->second);
    if (first && VellInterfacePart(e, IList::IID())) Shape(e, seen, out);
  }
}

// A list of lists long enough to be looked up ahead, whose inner lists meet objects the outer
// met before (found again after the map was made room in), cloned by either copier.
TEST(Copies, AListIsClonedAlikeWithOrWithoutTheCopiersHints) {
  static const Ve::ClassRegistration registration[] = {VELL_CLASS_REGISTRATION(ElementObject, 0),
                                                       VELL_CLASS_REGISTRATION(VellListObject, 0),
                                                       {nullptr, nullptr, 0}};
  VeClasses->RegisterClass(registration);
  std::vector<ElementObject*> elements;
  for (int i = 0; i < 5; ++i) elements.push_back(VellNew<ElementObject>());
  VellListObject* source = VellNew<VellListObject>();
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(source->Append(elements[static_cast<size_t>(i * 7 % 5)]));
    if (i % 9 != 0) continue;
    VellListObject* inner = VellNew<VellListObject>();
    for (int j = 0; j < 300; ++j) ASSERT_TRUE(inner->Append(elements[static_cast<size_t>(j % 4)]));
    ASSERT_TRUE(inner->Append(source->GetRoot()));  // and the outer list itself
    ASSERT_TRUE(source->Append(inner->GetRoot()));
    ASSERT_TRUE(source->Append(inner->GetRoot()));
    inner->Unlock();
  }
  std::map<IRoot*, int> seen{{source->GetRoot(), 0}};
  std::vector<int> expected;
  Shape(source->GetRoot(), seen, expected);
  std::vector<int32_t> locks;
  for (auto* e : elements) locks.push_back(e->GetLockCount());

  RootNoLockWR<Copier> copier;
  RootNoLockWR<OtherCopier> other;
  for (ICopier* c : {static_cast<ICopier*>(&copier), static_cast<ICopier*>(&other)}) {
    IRoot* clone = nullptr;
    ASSERT_TRUE(c->CopyTo(source->GetRoot(), &clone));
    std::map<IRoot*, int> cloneSeen{{clone, 0}};
    std::vector<int> shape;
    Shape(clone, cloneSeen, shape);
    EXPECT_EQ(shape, expected);
    for (const auto& [object, number] : cloneSeen)
      EXPECT_EQ(seen.count(object), 0u) << "object " << number << " was not cloned";
    // The clone refers to itself through its inner lists: that cycle is cut to free it.
    static_cast<IList*>(VellInterfacePart(clone, IList::IID()))->Remove(-1);
    clone->Unlock();
    for (size_t i = 0; i < elements.size(); ++i) EXPECT_EQ(elements[i]->GetLockCount(), locks[i]);
  }
  source->Remove(-1);
  source->Unlock();
  for (auto* e : elements) e->Unlock();
  VeClasses->UnregisterClsids(registration);
}

// A list's element storage is reported under the list's own tag.
TEST(ListStorage, IsTaggedVellList) {
  ZorEnableMemoryTracking();
  VellListObject* list = VellNew<VellListObject>();
  ElementObject* element = VellNew<ElementObject>();
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(list->Append(element));
  FILE* file = std::tmpfile();
  ASSERT_TRUE(file);
  ZorMemoryTrackerDumpSummary(file);
  std::string summary(static_cast<size_t>(std::ftell(file)), '\0');
  std::rewind(file);
  summary.resize(std::fread(summary.data(), 1, summary.size(), file));
  std::fclose(file);
  list->Unlock();
  element->Unlock();
  ZorDisableMemoryTracking();
  EXPECT_NE(summary.find("VellList"), std::string::npos) << summary;
}

class Dicts : public ::testing::Test {
 protected:
  void SetUp() override {
    dict = VellNew<VellDictObject>();
    x = VellNew<ElementObject>();
    y = VellNew<ElementObject>();
  }
  void TearDown() override {
    dict->Unlock();
    x->Unlock();
    y->Unlock();
  }
  VellDictObject* dict = nullptr;
  ElementObject* x = nullptr;
  ElementObject* y = nullptr;
};

TEST_F(Dicts, ReplacingReleasesTheOldObjectOnce) {
  ASSERT_TRUE(dict->Set("a", x));
  EXPECT_EQ(x->GetLockCount(), 2);
  ASSERT_TRUE(dict->Set("a", y));
  EXPECT_EQ(x->GetLockCount(), 1);
  EXPECT_EQ(dict->Count(), 1);
  EXPECT_EQ(dict->Get("a"), y->GetRoot());
  EXPECT_TRUE(dict->Set("missing", nullptr));
  EXPECT_EQ(dict->Count(), 1);
  EXPECT_TRUE(dict->Set("a", nullptr));
  EXPECT_EQ(y->GetLockCount(), 1);
}

TEST_F(Dicts, PositionsOutsideTheIndexGiveNull) {
  ASSERT_TRUE(dict->Set("a", x));
  ASSERT_TRUE(dict->Set("b", y));
  EXPECT_EQ(dict->GetAt(2), nullptr);
  EXPECT_EQ(dict->GetAt(-1), nullptr);
  const std::string first = dict->GetAt(0), second = dict->GetAt(1);
  EXPECT_NE(first, second);
  EXPECT_EQ(dict->Get(first.c_str()) == x->GetRoot(), first == "a");
}

}  // namespace

namespace {

// The dictionary's storage against std::map under a mix of puts, replacements and removals
// (removal shifts later entries back: every key must still be found afterwards).
TEST(TextMap, AgreesWithAnOrderedMapUnderChange) {
  VellTextMap map("test");
  std::map<std::string, IRoot*> model;
  uint32_t seed = 12345;
  auto next = [&] { return seed = seed * 1103515245u + 12345u; };
  for (int step = 0; step < 20000; ++step) {
    std::string key(1, 'k');
    key.append(std::to_string(next() % 700));
    auto* value = reinterpret_cast<IRoot*>(static_cast<uintptr_t>(next() | 8));
    if (next() % 3 == 0) {
      auto found = model.find(key);
      EXPECT_EQ(map.Take(key), found == model.end() ? nullptr : found->second);
      if (found != model.end()) model.erase(found);
    } else {
      auto found = model.find(key);
      EXPECT_EQ(map.Put(key, value), found == model.end() ? nullptr : found->second);
      model[key] = value;
    }
  }
  ASSERT_EQ(map.size(), model.size());
  for (const auto& [key, value] : model) EXPECT_EQ(map.Find(key), value) << key;
  EXPECT_EQ(map.Find("absent"), nullptr);
}

}  // namespace

namespace {

// Embedded containers count as equal members only when both are empty and of one kind, which
// the containers tell the value handlers.
TEST(EmbeddedContainers, CompareEqualOnlyWhenBothAreEmpty) {
  const Ve::VarHandler* handler = Ve::GetVarHandler(Ve::VarEmbeddedObject);
  ASSERT_NE(handler, nullptr);
  RootNoLock<VellList> a, b;
  RootNoLock<VellDict> d;
  EXPECT_TRUE(handler->Compare(nullptr, &a, &b));
  EXPECT_FALSE(handler->Compare(nullptr, &a, &d));  // different kinds
  RootNoLock<VellDict> e;
  EXPECT_TRUE(handler->Compare(nullptr, &d, &e));
  auto* item = VellNew<ElementObject>();
  ASSERT_TRUE(a.Append(item));
  EXPECT_FALSE(handler->Compare(nullptr, &a, &b));
  ASSERT_TRUE(a.Remove(-1));
  item->Unlock();
}

}  // namespace
