// IRoot adapters, object header, factories, QueryInterface and weak references on the zoo.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "VellObjectHeader.h"
#include "VellTestCapture.h"
#include "VellTestZoo.h"

namespace {

// A counted class built from arguments, whose constructor can refuse.
class ITestCounted : public IRoot {
 public:
  VELL_INTERFACE_ID(ITestCounted)
  virtual int32_t Value() = 0;
};
class TestCounted : public ITestCounted {
  VELL_CLASS(TestCounted, ITestCounted)
 public:
  TestCounted(int32_t value, bool refuse) : m_value(value) {
    if (refuse) throw std::runtime_error("refused");
  }
  int32_t Value() override { return m_value; }

 private:
  int32_t m_value;
};
VELL_DEFINE_CLASS(TestCounted, "test", "TestCounted", "") {
  c.Interface<ITestCounted>();
}
using TestCountedObject = RootRefLock<TestCounted>;

// Three ways a class's members are set at creation: one left to the zeroing of a new object;
// one whose class says it sets every member, so it is built without that zeroing; and one
// derived from that class without saying so, adding a member left to the zeroing.
class TestLeftToZeroing : public IRoot {
  VELL_CLASS(TestLeftToZeroing, IRoot)
 public:
  int32_t m_words[6];
};
class TestSetsEveryMember : public IRoot {
  VELL_CLASS(TestSetsEveryMember, IRoot)
 public:
  using VellSetsEveryMember = TestSetsEveryMember;
  int32_t m_words[6] = {};
};
class TestAddsOneLeftToZeroing : public TestSetsEveryMember {
 public:
  int32_t m_more[2];
};
VELL_DEFINE_CLASS(TestLeftToZeroing, "test", "TestLeftToZeroing", "") {}
VELL_DEFINE_CLASS(TestSetsEveryMember, "test", "TestSetsEveryMember", "") {}

int32_t TestCountedLive() {
  return TestCounted::ClassType_()->liveCount.load();
}

class Objects : public ::testing::Test {
 protected:
  void SetUp() override { VellZooRegister(); }

  template <class I>
  static VellSmartPtr<I> Create(const Ve::Clsid& clsid) {
    I* raw = nullptr;
    EXPECT_TRUE(VellCreateInstance(clsid, I::IID(), reinterpret_cast<void**>(&raw)));
    return VellSmartPtr<I>::Adopt(raw);
  }
};

TEST_F(Objects, FactoryHandsOutExactlyOneReference) {
  const int32_t before = VellZooLion::ClassType_()->liveCount.load();
  {
    VellSmartPtr<IZooAnimal> lion = Create<IZooAnimal>(VellZooLion::Clsid());
    ASSERT_TRUE(lion);
    EXPECT_EQ(lion->GetLockCount(), 1);
    EXPECT_EQ(lion->Legs(), 4);
    EXPECT_EQ(VellZooLion::ClassType_()->liveCount.load(), before + 1);
    EXPECT_EQ(lion->IsAutomatic(), 0u);
  }
  EXPECT_EQ(VellZooLion::ClassType_()->liveCount.load(), before);
}

// Asked for IRoot the factory hands over its creation reference; asked for another interface,
// or before IRoot's hash is stored for it, it queries and drops that reference. Every way the
// caller holds the one reference.
// The counted adapter hands its arguments to the class; a construction the class refuses
// leaves the live count as it was.
TEST_F(Objects, CountedConstructionForwardsArgumentsAndARefusalIsNotCounted) {
  struct Case {
    int32_t value;
    bool refuse;
  };
  const Case cases[] = {{7, false}, {-3, false}, {11, true}, {0, false}, {5, true}};
  for (const Case& c : cases) {
    const int32_t before = TestCountedLive();
    if (c.refuse) {
      EXPECT_THROW(VellNew<TestCountedObject>(c.value, true), std::runtime_error);
      EXPECT_EQ(TestCountedLive(), before) << c.value;
      continue;
    }
    TestCountedObject* object = VellNew<TestCountedObject>(c.value, false);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object->Value(), c.value);
    EXPECT_EQ(object->GetLockCount(), 1);
    EXPECT_EQ(TestCountedLive(), before + 1) << c.value;
    EXPECT_EQ(object->Unlock(), 0);
    EXPECT_EQ(TestCountedLive(), before) << c.value;
  }
}

// A new object reads its members as its class sets them, also in a block whose every byte was
// set before: what a class leaves to the zeroing of a new object is zero, and only a class
// that says so itself is built without that zeroing.
template <class Composed, class Class, size_t N>
void ExpectBuiltOverADirtyBlock(int32_t (Class::*words)[N]) {
  void* block = VellCreateObjectBlock(sizeof(Composed), "test");
  ASSERT_NE(block, nullptr);
  std::memset(block, 0x5A, sizeof(Composed));
  // The bytes must be there when construction begins: the optimiser may drop stores into an
  // object about to be constructed unless something could read them.
  asm volatile("" : : "r"(block) : "memory");
  Composed* fresh = VellConstructObject<Composed>(block);
  for (int32_t w : fresh->*words) EXPECT_EQ(w, 0);
  EXPECT_EQ(fresh->GetLockCount(), 1);
  EXPECT_EQ(fresh->Unlock(), 0);
}

TEST_F(Objects, ANewObjectReadsAsItsClassSetsItOverADirtyBlock) {
  static_assert(!VellSetsEveryMember<RootRefLock<TestLeftToZeroing>>);
  static_assert(VellSetsEveryMember<RootRefLock<TestSetsEveryMember>>);
  static_assert(VellSetsEveryMember<RootRefLockWR<TestSetsEveryMember>>);
  static_assert(!VellSetsEveryMember<RootRefLock<TestAddsOneLeftToZeroing>>);
  ExpectBuiltOverADirtyBlock<RootRefLock<TestLeftToZeroing>>(&TestLeftToZeroing::m_words);
  ExpectBuiltOverADirtyBlock<RootRefLock<TestSetsEveryMember>>(&TestSetsEveryMember::m_words);
  ExpectBuiltOverADirtyBlock<RootRefLockWR<TestSetsEveryMember>>(&TestSetsEveryMember::m_words);
  ExpectBuiltOverADirtyBlock<RootRefLock<TestAddsOneLeftToZeroing>>(
      &TestAddsOneLeftToZeroing::m_more);
}

// Objects of one class made and dropped on several threads at once: no count is lost.
TEST_F(Objects, LiveCountOfObjectsMadeOnSeveralThreadsAddsUp) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 2000;
  const int32_t before = TestCountedLive();
  std::vector<std::vector<TestCountedObject*>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&made, t] {
      for (int i = 0; i < kPerThread; ++i) {
        VellNew<TestCountedObject>(i, false)->Unlock();
        made[t].push_back(VellNew<TestCountedObject>(i, false));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(TestCountedLive(), before + kThreads * kPerThread);
  threads.clear();
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&made, t] {
      for (TestCountedObject* object : made[t]) object->Unlock();
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(TestCountedLive(), before);
}

TEST_F(Objects, FactoryHandsOverOneReferenceForIRootAndForAQueriedInterface) {
  struct Case {
    const Ve::IID* asked;
    bool rootHashStored;
  };
  const Case cases[] = {{&IRoot::IID(), true},
                        {&IRoot::IID(), false},
                        {&IZooAnimal::IID(), true},
                        {&IZooAnimal::IID(), false}};
  const uint32_t rootHash = g_vellIRootHash.load();
  ASSERT_EQ(rootHash, IRoot::IID().GetHash());
  for (const Case& c : cases) {
    g_vellIRootHash.store(c.rootHashStored ? rootHash : 0);
    const int32_t before = VellZooLion::ClassType_()->liveCount.load();
    void* out = nullptr;
    const bool created = VellCreateInstance(VellZooLion::Clsid(), *c.asked, &out);
    g_vellIRootHash.store(rootHash);
    ASSERT_TRUE(created) << c.asked->GetName() << " " << c.rootHashStored;
    ASSERT_NE(out, nullptr);
    IRoot* part = static_cast<IRoot*>(out);
    EXPECT_EQ(part->GetLockCount(), 1) << c.asked->GetName() << " " << c.rootHashStored;
    EXPECT_EQ(VellZooLion::ClassType_()->liveCount.load(), before + 1);
    void* animal = nullptr;
    ASSERT_TRUE(part->QueryInterface(IZooAnimal::IID(), &animal));
    EXPECT_EQ(static_cast<IZooAnimal*>(animal)->Legs(), 4);
    static_cast<IZooAnimal*>(animal)->Unlock();
    EXPECT_EQ(part->Unlock(), 0);
    EXPECT_EQ(VellZooLion::ClassType_()->liveCount.load(), before);
  }
}

TEST_F(Objects, FactoryForAMissingInterfaceDestroysTheObject) {
  VellTestCapture capture;
  const int32_t constructed = VellZooAnimal::s_constructed;
  const int32_t destructed = VellZooAnimal::s_destructed;
  void* out = reinterpret_cast<void*>(1);
  EXPECT_FALSE(VellCreateInstance(VellZooCat::Clsid(), IZooUnicorn::IID(), &out));
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(VellZooAnimal::s_constructed, constructed + 1);
  EXPECT_EQ(VellZooAnimal::s_destructed, destructed + 1);
  EXPECT_EQ(VellZooCat::ClassType_()->liveCount.load(), 0);
  const auto errors = capture.Logged(ZOR::LOGTYPE_ERR);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "Interface IZooUnicorn not found on class zoo.VellZooCat\n");
}

TEST_F(Objects, QueryInterfaceFindsEveryPartOfAThreeLevelClass) {
  VellSmartPtr<IZooKeeper> lion = Create<IZooKeeper>(VellZooLion::Clsid());
  auto* object = static_cast<VellZooLionObject*>(static_cast<VellZooLion*>(lion.get()));

  struct Case {
    const Ve::IID& iid;
    void* expected;
  };
  const Case cases[] = {
      {IRoot::IID(), static_cast<IRoot*>(static_cast<IZooKeeper*>(object))},
      {IZooKeeper::IID(), static_cast<IZooKeeper*>(object)},
      {VellZooLion::IID(), static_cast<IZooKeeper*>(object)},
      {VellZooCat::IID(), static_cast<IZooAnimal*>(object)},
      {IZooAnimal::IID(), static_cast<IZooAnimal*>(object)},
      {IZooFeeder::IID(), static_cast<IZooFeeder*>(object)},
      {IZooNoise::IID(), static_cast<IZooNoise*>(object)},
      {IWeakObject::IID(), static_cast<IWeakObject*>(object)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.iid.GetName());
    void* out = nullptr;
    ASSERT_TRUE(lion->QueryInterface(c.iid, &out));
    EXPECT_EQ(out, c.expected);
    EXPECT_EQ(lion->GetLockCount(), 2);
    static_cast<IRoot*>(out)->Unlock();
  }
  // The parent part really lies behind the primary part, and the calls land on it.
  EXPECT_NE(static_cast<void*>(static_cast<IZooAnimal*>(object)), static_cast<void*>(lion.get()));
  IZooNoise* noise = nullptr;
  ASSERT_TRUE(lion->QueryInterface(IZooNoise::IID(), reinterpret_cast<void**>(&noise)));
  EXPECT_STREQ(noise->Noise(), "meow");
  EXPECT_EQ(noise->GetRoot(), lion->GetRoot());
  noise->Unlock();
}

TEST_F(Objects, QueryInterfaceMissLogsUnlessSilenced) {
  VellTestCapture capture;
  VellSmartPtr<IZooAnimal> cat = Create<IZooAnimal>(VellZooCat::Clsid());
  void* out = reinterpret_cast<void*>(1);
  EXPECT_FALSE(cat->QueryInterface(IZooKeeper::IID(), &out, VELLQI_SILENT));
  EXPECT_EQ(out, nullptr);
  EXPECT_TRUE(capture.Logged(ZOR::LOGTYPE_ERR).empty());

  EXPECT_FALSE(cat->QueryInterface(IZooKeeper::IID(), &out));
  const auto errors = capture.Logged(ZOR::LOGTYPE_ERR);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "Interface IZooKeeper not found on class zoo.VellZooCat\n");
  EXPECT_EQ(cat->GetLockCount(), 1);
}

TEST_F(Objects, ObjectHeaderIsTwoZeroedWordsInFront) {
  VellZooCatObject* cat = VellNew<VellZooCatObject>();
  ASSERT_NE(cat, nullptr);
  void** header = VellGetObjectHeader(cat->GetRoot());
  ASSERT_NE(header, nullptr);
  EXPECT_EQ(static_cast<void*>(header + 2), static_cast<void*>(cat));
  EXPECT_EQ(header[0], nullptr);
  EXPECT_EQ(header[1], nullptr);
  EXPECT_EQ(cat->GetLockCount(), 1);
  cat->Unlock();
}

TEST_F(Objects, AutomaticSingletonIsNotCounted) {
  RootNoLock<VellZooOffice>& office = VellZooTheOffice();
  for (int i = 0; i < 5; ++i) {
    office.Lock();
  }
  office.Unlock();
  EXPECT_EQ(office.GetLockCount(), 0);
  EXPECT_EQ(office.IsAutomatic() & VELL_AUTOMATIC, VELL_AUTOMATIC);
  EXPECT_EQ(VellGetObjectHeader(&office), nullptr);
  office.Destroy();  // nothing happens
  EXPECT_EQ(office.Keys(), 100);
  IZooKeeper* keeper = nullptr;
  ASSERT_TRUE(office.QueryInterface(IZooKeeper::IID(), reinterpret_cast<void**>(&keeper)));
  EXPECT_EQ(keeper->Keys(), 100);

  void* out = nullptr;
  EXPECT_FALSE(VellCreateInstance(VellZooOffice::Clsid(), IRoot::IID(), &out));
}

TEST_F(Objects, ParentLockedObjectIsCountedThroughItsOwner) {
  const int32_t destructed = VellZooAnimal::s_destructed;
  VellZooPenObject* pen = VellNew<VellZooPenObject>();
  ASSERT_NE(pen, nullptr);
  IZooFeeder* bowl = nullptr;
  ASSERT_TRUE(pen->bowl.QueryInterface(IZooFeeder::IID(), reinterpret_cast<void**>(&bowl)));
  EXPECT_EQ(pen->GetLockCount(), 2);
  EXPECT_EQ(bowl->GetLockCount(), 2);
  EXPECT_EQ(bowl->IsAutomatic() & VELL_AUTOMATIC, VELL_AUTOMATIC);
  EXPECT_EQ(VellGetObjectHeader(bowl), nullptr);
  EXPECT_EQ(bowl->Feed(3), 7);

  // A weak reference to the bowl is the pen's: it is cleared when the pen goes.
  VellWeakRef<IZooFeeder> weakBowl(bowl);
  EXPECT_TRUE(weakBowl);

  pen->Unlock();  // the bowl's lock keeps the pen alive
  EXPECT_EQ(bowl->GetLockCount(), 1);
  EXPECT_TRUE(weakBowl);
  bowl->Unlock();
  EXPECT_FALSE(weakBowl);
  EXPECT_EQ(VellZooAnimal::s_destructed, destructed);  // pens are not animals
}

// Records the order in which weak references are told, and whether the target still lives.
struct RecordingWeakRef : IWeakRef {
  std::vector<int>* order = nullptr;
  int id = 0;
  bool relock = false;
  IWeakObject* told = nullptr;
  int32_t liveAtClear = -1;

  void Clear(IWeakObject* dying) override {
    order->push_back(id);
    told = dying;
    liveAtClear = VellZooCat::ClassType_()->liveCount.load();
    if (relock) {
      dying->Lock();
    }
  }
};

// A new cat at one lock, its weak part, and three references that record into order by id.
struct WatchedCat {
  explicit WatchedCat(std::vector<int>* order) : cat(VellNew<VellZooCatObject>()) {
    weak = static_cast<IWeakObject*>(cat);
    for (int i = 0; i < 3; ++i) {
      refs[i].order = order;
      refs[i].id = i;
    }
  }
  VellZooCatObject* cat;
  IWeakObject* weak;
  RecordingWeakRef refs[3];
};

TEST_F(Objects, WeakReferencesAreClearedLastFirstBeforeOneDestroy) {
  std::vector<int> order;
  WatchedCat watched(&order);
  auto& [cat, weak, refs] = watched;
  for (RecordingWeakRef& ref : refs) weak->AddWeakRef(&ref);
  weak->RemoveWeakRef(&refs[1]);
  weak->RemoveWeakRef(&refs[1]);  // absent: nothing happens

  const int32_t live = VellZooCat::ClassType_()->liveCount.load();
  const int32_t destructed = VellZooAnimal::s_destructed;
  EXPECT_EQ(cat->Unlock(), 0);
  EXPECT_EQ(order, (std::vector<int>{2, 0}));
  EXPECT_EQ(refs[2].told, weak);
  EXPECT_EQ(refs[2].liveAtClear, live);  // still alive while told
  EXPECT_EQ(VellZooAnimal::s_destructed, destructed + 1);
  EXPECT_EQ(VellZooCat::ClassType_()->liveCount.load(), live - 1);
}

// The list of weak references is made on the first one: removing one from an object that never
// had any changes nothing, and a list emptied again tells no one at the end.
TEST_F(Objects, WeakReferencesBeforeTheFirstAndAfterTheLast) {
  struct Case {
    const char* name;
    std::vector<int> steps;  // +i adds refs[i], -i removes it (ids 1 and 2)
    std::vector<int> told;   // cleared at the last release, in order
  };
  const Case cases[] = {
      {"none", {}, {}},
      {"removed before any was added", {-1, -2}, {}},
      {"removed before any, then added", {-1, +2}, {2}},
      {"added and removed again", {+1, -1}, {}},
      {"emptied, then added again", {+1, -1, +2, +1}, {1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> order;
    WatchedCat watched(&order);
    auto& [cat, weak, refs] = watched;
    for (int step : c.steps) {
      if (step > 0)
        weak->AddWeakRef(&refs[step]);
      else
        weak->RemoveWeakRef(&refs[-step]);
    }
    const int32_t destructed = VellZooAnimal::s_destructed;
    EXPECT_EQ(cat->Unlock(), 0);
    EXPECT_EQ(order, c.told);
    EXPECT_EQ(VellZooAnimal::s_destructed, destructed + 1);
  }
}

TEST_F(Objects, AWeakReferenceOwnerThatLocksKeepsTheObjectAlive) {
  std::vector<int> order;
  RecordingWeakRef ref;
  ref.order = &order;
  ref.relock = true;
  VellZooCatObject* cat = VellNew<VellZooCatObject>();
  IWeakObject* weak = nullptr;
  ASSERT_TRUE(cat->QueryInterface(IWeakObject::IID(), reinterpret_cast<void**>(&weak)));
  weak->AddWeakRef(&ref);
  weak->Unlock();

  const int32_t destructed = VellZooAnimal::s_destructed;
  EXPECT_EQ(cat->Unlock(), 1);
  EXPECT_EQ(order.size(), 1u);
  EXPECT_EQ(cat->GetLockCount(), 1);
  EXPECT_EQ(VellZooAnimal::s_destructed, destructed);

  EXPECT_EQ(cat->Unlock(), 0);  // no weak references left: gone
  EXPECT_EQ(order.size(), 1u);
  EXPECT_EQ(VellZooAnimal::s_destructed, destructed + 1);
}

TEST_F(Objects, NativeWeakReferences) {
  VellSmartPtr<IZooAnimal> cat = Create<IZooAnimal>(VellZooCat::Clsid());
  VellWeakRef<IZooAnimal> first(cat.get());
  VellWeakRef<IZooAnimal> second;
  second = first;
  EXPECT_EQ(first.GetTarget(), cat.get());
  EXPECT_EQ(second.GetTarget(), cat.get());
  EXPECT_EQ(cat->GetLockCount(), 1);  // weak references hold no lock
  {
    VellSmartPtr<IZooAnimal> strong = first.Get();
    EXPECT_EQ(strong.get(), cat.get());
    EXPECT_EQ(cat->GetLockCount(), 2);
  }

  // Moving a reference to another object detaches it from the first.
  VellSmartPtr<IZooAnimal> other = Create<IZooAnimal>(VellZooAnimal::Clsid());
  second = other.get();
  cat.Release();
  EXPECT_FALSE(first);
  EXPECT_EQ(second.GetTarget(), other.get());
  EXPECT_FALSE(first.Get());

  // An object without weak-reference support leaves the reference empty.
  VellSmartPtr<IZooAnimal> kitten = Create<IZooAnimal>(VellZooKitten::Clsid());
  VellWeakRefBase none(kitten.get());
  EXPECT_FALSE(none);

  // A reference destroyed before its target takes itself off the target's list.
  { VellWeakRefBase shortLived(other.get()); }
  other.Release();
  EXPECT_FALSE(second);
}

// A resource whose last release shuts it down before it is destroyed.
class VellZooTicketOffice : public IZooKeeper {
  VELL_CLASS(VellZooTicketOffice, IZooKeeper)

 public:
  ~VellZooTicketOffice() { s_events.push_back("destroyed"); }
  int32_t Keys() override { return 1; }
  void Shutdown() {
    s_events.push_back(GetLockCount() == 0 ? "shutdown" : "shutdown while locked");
  }
  static inline std::vector<std::string> s_events;
};
VELL_DEFINE_CLASS(VellZooTicketOffice, "zoo", "VellZooTicketOffice", "") {}

TEST_F(Objects, ShutdownFormRunsShutdownBeforeDestroy) {
  VellZooTicketOffice::s_events.clear();
  auto* office = VellNew<RootRefLockWRShutdown<VellZooTicketOffice>>();
  office->Lock();
  office->Unlock();
  EXPECT_TRUE(VellZooTicketOffice::s_events.empty());
  office->Unlock();
  EXPECT_EQ(VellZooTicketOffice::s_events, (std::vector<std::string>{"shutdown", "destroyed"}));
}

TEST_F(Objects, SmartPointerAssignmentHelpers) {
  VellSmartPtr<IZooAnimal> cat = Create<IZooAnimal>(VellZooCat::Clsid());
  VellSmartPtr<IZooAnimal> lion = Create<IZooAnimal>(VellZooLion::Clsid());

  IRoot* slot = nullptr;
  EXPECT_EQ(VellPtrAssign(&slot, cat.get()), cat.get());
  EXPECT_EQ(cat->GetLockCount(), 2);
  VellPtrAssign(&slot, lion.get());
  EXPECT_EQ(cat->GetLockCount(), 1);
  EXPECT_EQ(lion->GetLockCount(), 2);

  // A source without the interface leaves the slot null and releases the old value.
  VellTestCapture capture;
  EXPECT_EQ(VellQIPtrAssign(&slot, cat.get(), IZooKeeper::IID(), VELLQI_SILENT), nullptr);
  EXPECT_EQ(slot, nullptr);
  EXPECT_EQ(lion->GetLockCount(), 1);
  EXPECT_TRUE(capture.Logged(ZOR::LOGTYPE_ERR).empty());

  void* keeper = VellQIPtrAssign(&slot, lion.get(), IZooKeeper::IID(), 0);
  ASSERT_NE(keeper, nullptr);
  EXPECT_EQ(lion->GetLockCount(), 2);
  VellPtrAssign(&slot, nullptr);
  EXPECT_EQ(lion->GetLockCount(), 1);

  // Queried construction is silent and stays null without the interface.
  VellSmartPtr<IZooKeeper> notAKeeper(cat);
  EXPECT_FALSE(notAKeeper);
  VellSmartPtr<IZooKeeper> keeperPtr(lion);
  EXPECT_TRUE(keeperPtr);
  EXPECT_EQ(keeperPtr->Keys(), 3);
  EXPECT_EQ(keeperPtr.Release(), 1);
  EXPECT_TRUE(capture.Logged(ZOR::LOGTYPE_ERR).empty());

  // The out-parameter form insists on an empty pointer.
  VellSmartPtr<IZooAnimal> full = cat;
  (void)&full;
  EXPECT_TRUE(capture.AssertedWith("!p"));
}

}  // namespace
