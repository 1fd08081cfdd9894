// The class registry: registration, lookups, pending deletes and the persisted-classes report.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "PlatformClock.h"
#include "VellTestCapture.h"
#include "VellTestPython.h"
#include "VellTestZoo.h"

namespace {

// Exercises the one class registry of the process: how a list of registrations becomes findable by
// id and by name, how objects are made from it, how deletes are put off and worked down, and how
// persisted members are reported. The tests share that registry and its queue, so the fixture puts
// the switch and both limits back around each test. A deferred object goes from
// VellAddPendingDelete into the queue and is destroyed by a limited pass or by the full drain.
// Static fields of the test classes steer and count the destructions.
class Registry : public ::testing::Test {
 protected:
  // Runs before each test, so VellZooRegister has to bear repeated calls.
  void SetUp() override {
    VellZooRegister();
    m_classes.SetPendingDeletesEnabled(false);
    m_classes.maxTimeForPendingDeletes = 1.0f;
    m_classes.maxPendingDeletes = 10000;
  }
  // The drain keeps an object left in the queue out of the next test's counts, even when a test
  // stopped early at a failed ASSERT.
  void TearDown() override {
    m_classes.ProcessAllPendingDeletes();
    m_classes.SetPendingDeletesEnabled(false);
    m_classes.maxTimeForPendingDeletes = 1.0f;
    m_classes.maxPendingDeletes = 10000;
  }

  VellClasses& m_classes = VellGetClasses();
};

TEST_F(Registry, SingletonIsPublished) {
  EXPECT_EQ(VeClasses, static_cast<IVellClasses*>(&m_classes));
  EXPECT_EQ(m_classes.IsAutomatic() & VELL_AUTOMATIC, VELL_AUTOMATIC);
  IVellClasses* classes = nullptr;
  // The query starts at IRoot, and the answer must be the same interface pointer as VeClasses.
  ASSERT_TRUE(static_cast<IRoot&>(m_classes).QueryInterface(IVellClasses::IID(),
                                                            reinterpret_cast<void**>(&classes)));
  EXPECT_EQ(classes, VeClasses);
  void* weak = nullptr;
  EXPECT_TRUE(static_cast<IRoot&>(m_classes).QueryInterface(IWeakObject::IID(), &weak));
  EXPECT_STREQ(VellClasses::ClassType_()->description, "VellClasses handles class registration");
}

TEST_F(Registry, LookupsByIdAndByNameIgnoreTheModule) {
  const Ve::ClassRegistration* byId =
      m_classes.FindRegistration(Ve::Clsid("elsewhere", "VellZooCat"));
  ASSERT_NE(byId, nullptr);
  EXPECT_EQ(byId->info, VellZooCat::ClassType_());
  EXPECT_EQ(m_classes.FindRegistrationByName("VellZooCat"), &VellZooCat::Clsid());
  // The name is taken whole: a module in front is not split off, so the dotted form finds nothing.
  EXPECT_EQ(m_classes.FindRegistrationByName("zoo.VellZooCat"), nullptr);
  EXPECT_EQ(m_classes.FindRegistration(Ve::Clsid("zoo", "Nobody")), nullptr);

  Ve::Clsid out;
  EXPECT_TRUE(m_classes.GetClsidByName(out, "any", "VellZooLion"));
  // The id that comes back carries the registered module, not the "any" that was asked for.
  EXPECT_STREQ(out.GetModule(), "zoo");
  EXPECT_FALSE(m_classes.GetClsidByName(out, "zoo", "Nobody"));

  IZooAnimal* cat = nullptr;
  EXPECT_TRUE(m_classes.CreateInstanceByName("VellZooCat", IZooAnimal::IID(),
                                             reinterpret_cast<void**>(&cat)));
  ASSERT_NE(cat, nullptr);
  // A new object belongs to the caller with one lock, so a single Unlock releases it.
  EXPECT_EQ(cat->GetLockCount(), 1);
  cat->Unlock();
  // 0x1 is a marker that is never dereferenced. It shows how the two failures differ: by name the
  // out pointer is left alone, by id it is set to null, so a caller of the first must set it
  // beforehand.
  void* untouched = reinterpret_cast<void*>(0x1);
  EXPECT_FALSE(m_classes.CreateInstanceByName("Nobody", IRoot::IID(), &untouched));
  EXPECT_EQ(untouched, reinterpret_cast<void*>(0x1));
  void* nulled = reinterpret_cast<void*>(0x1);
  EXPECT_FALSE(m_classes.CreateInstance(Ve::Clsid("zoo", "Nobody"), IRoot::IID(), &nulled));
  EXPECT_EQ(nulled, nullptr);
}

TEST_F(Registry, ClassesAreKeptInHashOrder) {
  uint32_t previous = 0;
  int count = 0;
  m_classes.ForEachRegistration([&](const Ve::ClassRegistration& registration) {
    // Equal hashes may follow one another, hence GE; starting from 0 lets the first class pass.
    EXPECT_GE(registration.info->clsid->GetHash(), previous);
    previous = registration.info->clsid->GetHash();
    ++count;
  });
  // A lower bound, since other tests in the process may register further classes.
  EXPECT_GE(count, 6);
}

// A class of another module with a zoo class's name.
class VellZooCatImpostor : public IZooAnimal {
  VELL_CLASS(VellZooCatImpostor, IZooAnimal)

 public:
  int32_t Legs() override { return 3; }
};
// Carries the cat's class name under another module. As lookups ignore the module, the two could
// not be told apart.
VELL_DEFINE_CLASS(VellZooCatImpostor, "circus", "VellZooCat", "Not the real one") {}

TEST_F(Registry, ASecondClassOfTheSameNameIsRefused) {
  VellTestCapture capture;
  // The null entry ends the list. The array is local, so the registry must hold no pointer into it
  // once the test returns.
  const Ve::ClassRegistration impostor[] = {
      VELL_CLASS_REGISTRATION(RootRefLock<VellZooCatImpostor>, 0),
      {nullptr, nullptr, 0},
  };
  m_classes.RegisterClass(impostor);
  const auto errors = capture.Logged(ZOR::LOGTYPE_ERR);
  // Stops here when nothing was logged, as errors[0] would then be out of range.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "Class circus.VellZooCat is already registered!");
  EXPECT_EQ(m_classes.FindRegistration(VellZooCat::Clsid())->info, VellZooCat::ClassType_());

  // Unregistering the refused list leaves the first class registered under its id and name.
  m_classes.UnregisterClsids(impostor);
  // Had the removal gone by name alone, the cat would be gone too.
  const Ve::ClassRegistration* cat = m_classes.FindRegistration(VellZooCat::Clsid());
  ASSERT_NE(cat, nullptr);
  EXPECT_EQ(cat->info, VellZooCat::ClassType_());
  EXPECT_EQ(m_classes.FindRegistrationByName("VellZooCat"), &VellZooCat::Clsid());
}

TEST_F(Registry, UnregisterAndRegisterAgain) {
  VellTestCapture capture;
  // The registry keeps pointers into the caller's list: it must outlive the registration.
  static const std::vector<Ve::ClassRegistration> kitten = {VellZooRegistrations()[3]};
  // The entry is picked by position, so a reordered zoo list is caught here.
  ASSERT_EQ(kitten[0].info, VellZooKitten::ClassType_());
  // Creation by id remembers the class it found: a class gone must not be made from memory.
  auto createdById = [&] {
    IRoot* made = nullptr;
    const bool created = m_classes.CreateInstance(VellZooKitten::Clsid(), IRoot::IID(),
                                                  reinterpret_cast<void**>(&made));
    if (made != nullptr) made->Unlock();
    return created;
  };
  // Called once while the class is registered, so that there is a remembered result that could go
  // stale after UnregisterClasses.
  EXPECT_TRUE(createdById());
  m_classes.UnregisterClasses(kitten);
  EXPECT_EQ(m_classes.FindRegistrationByName("VellZooKitten"), nullptr);
  EXPECT_EQ(m_classes.FindRegistration(VellZooKitten::Clsid()), nullptr);
  EXPECT_FALSE(createdById());
  // A second removal asserts; the capture takes note of it and the test runs on.
  m_classes.UnregisterClasses(kitten);
  EXPECT_TRUE(capture.AssertedWith("Class name is not registered!"));
  m_classes.RegisterClasses(kitten);
  // The registration found is the caller's own element, not a copy.
  EXPECT_EQ(m_classes.FindRegistration(VellZooKitten::Clsid()), &kitten[0]);
  EXPECT_TRUE(createdById());
}

// Counts its destructions; each one takes a little time so a time budget is spent reliably.
class VellZooFly : public IZooAnimal {
  VELL_CLASS(VellZooFly, IZooAnimal)

 public:
  // Spins for at least s_destroyNanoseconds. With 0 the unsigned comparison now - start < 0 is
  // false at once, so the loop ends after one reading.
  ~VellZooFly() {
    ++s_destroyed;
    uint64_t start = 0;
    uint64_t now = 0;
    PlatformReadMonotonicClock(start);
    do {
      PlatformReadMonotonicClock(now);
    } while (now - start < s_destroyNanoseconds);
  }
  int32_t Legs() override { return 6; }

  static inline int32_t s_destroyed = 0;
  static inline uint64_t s_destroyNanoseconds = 0;
};
VELL_DEFINE_CLASS(VellZooFly, "zoo", "VellZooFly", "") {}

// Queues count flies as the pump's main thread would: the last Unlock hands them over.
void QueueFlies(int count) {
  for (int i = 0; i < count; ++i) {
    auto* fly = VellNew<RootRefLock<VellZooFly>>();
    // After a true result the queue owns the fly. A failed ASSERT only leaves this function; the
    // caller carries on with a shorter queue.
    ASSERT_TRUE(VellAddPendingDelete(fly));
  }
}

TEST_F(Registry, PendingDeletesNeedTheSwitchAndTheMainThread) {
  auto* fly = VellNew<RootRefLock<VellZooFly>>();
  // A refusal leaves the fly with the caller, which is why it can be offered again below and is
  // unlocked at the end.
  EXPECT_FALSE(VellAddPendingDelete(fly));  // switch off
  m_classes.SetPendingDeletesEnabled(true);
  EXPECT_TRUE(m_classes.GetPendingDeletesEnabled());
  // Starts as true, so the check fails unless the worker really stored a refusal.
  bool fromWorker = true;
  std::thread worker([&] { fromWorker = VellAddPendingDelete(fly); });
  worker.join();
  EXPECT_FALSE(fromWorker);
  EXPECT_EQ(m_classes.GetPendingDeleteCount(), 0u);
  fly->Unlock();
}

TEST_F(Registry, PendingDeletePassBudget) {
  struct Case {
    const char* what;
    int queued;
    float maxTimeMs;
    int32_t maxPending;
    uint64_t destroyNs;
    int destroyed;
  };
  // With a positive budget a pass destroys at least one object and stops once the time is spent
  // and fewer than maxPending are left. 1e-6 ms is 1 ns, so a destroy of 2000 ns spends it at
  // once: 10005 queued under a limit of 10000 lose 6 and leave 9999; 12 under a limit of 10 lose 3
  // and leave 9.
  const Case cases[] = {
      {"budget spent after the first: at least one goes", 5, 1e-6f, 10000, 2000, 1},
      {"a generous budget empties a short queue", 5, 10000.0f, 10000, 0, 5},
      {"zero means everything", 7, 0.0f, 10000, 2000, 7},
      {"below zero means everything", 7, -1.0f, 10000, 2000, 7},
      {"a long queue is worked down below the limit", 10005, 1e-6f, 10000, 0, 6},
      {"a small limit", 12, 1e-6f, 10, 2000, 3},
  };
  m_classes.SetPendingDeletesEnabled(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QueueFlies(c.queued);
    m_classes.maxTimeForPendingDeletes = c.maxTimeMs;
    m_classes.maxPendingDeletes = c.maxPending;
    VellZooFly::s_destroyNanoseconds = c.destroyNs;
    // The 10,005 case must spend its budget on the very first destroy too.
    if (c.queued > 10000) {
      VellZooFly::s_destroyNanoseconds = 2000;
    }
    // Cleared right before the pass, because the drain that ended the previous case counted as
    // well.
    VellZooFly::s_destroyed = 0;
    m_classes.ProcessPendingDeletes();
    EXPECT_EQ(VellZooFly::s_destroyed, c.destroyed);
    EXPECT_EQ(m_classes.GetPendingDeleteCount(), static_cast<size_t>(c.queued - c.destroyed));
    // Keeps the drain quick: at 2000 ns each, 9999 flies would add about 20 ms.
    VellZooFly::s_destroyNanoseconds = 0;
    m_classes.ProcessAllPendingDeletes();
    EXPECT_EQ(m_classes.GetPendingDeleteCount(), 0u);
  }
}

// Queues a further fly from its destructor: the unlimited pass takes it too.
class VellZooHydra : public IZooAnimal {
  VELL_CLASS(VellZooHydra, IZooAnimal)

 public:
  ~VellZooHydra() {
    // Compares first and then counts down: from 3, the first three destructors queue a successor,
    // and the fourth finds 0 and leaves -1.
    if (s_heads-- > 0) {
      VellAddPendingDelete(VellNew<RootRefLock<VellZooHydra>>());
    }
  }
  int32_t Legs() override { return 0; }
  static inline int32_t s_heads = 0;
};
VELL_DEFINE_CLASS(VellZooHydra, "zoo", "VellZooHydra", "") {}

TEST_F(Registry, ProcessAllTakesObjectsQueuedByDestructors) {
  m_classes.SetPendingDeletesEnabled(true);
  VellZooHydra::s_heads = 3;
  ASSERT_TRUE(VellAddPendingDelete(VellNew<RootRefLock<VellZooHydra>>()));
  // The drain must look at the queue afresh after a destroy; one that took the count at the start,
  // here 1, would leave the successor behind.
  m_classes.ProcessAllPendingDeletes();
  EXPECT_EQ(VellZooHydra::s_heads, -1);
  EXPECT_EQ(m_classes.GetPendingDeleteCount(), 0u);
  // No hydra stays alive, the three made during the drain included.
  EXPECT_EQ(VellZooHydra::ClassType_()->liveCount.load(), 0);
}

TEST_F(Registry, PersistedClassesReportParsesAsYaml) {
  const std::string report = m_classes.GetPersistedClassesReport();
  const std::string path = ::testing::TempDir() + "vell_persisted_classes.yaml";
  // The temporary stream is closed at the end of this statement, so the text is written out before
  // Python opens the file.
  std::ofstream(path) << report;

  // A class's own members come first and the parent's after them. EditPersist decides, not
  // visibility: "secret" is in, "scratch" is out. The kitten adds nothing to the cat. The whole
  // report is compared, so a further persisted class in the process would be a mismatch. The order
  // check works because the loaded mapping keeps the order of the file.
  const char* script = R"(
import sys, yaml
report = yaml.safe_load(open(sys.argv[1]))
animal = [{"legs": [1]}, {"weight": [2]}, {"name": [23]}, {"secret": [1]}]
cat = [{"name": [34]}, {"whiskers": [15, 4]}, {"history": [16, 3]}] + animal
expected = {
    "VellZooAnimal": animal,
    "VellZooCat": cat,
    "VellZooKitten": cat,
    "VellZooLion": [{"roars": [9]}] + cat,
    "VellZooPen": [{"bowl": [5]}],
}
if report != expected:
    print("MISMATCH", report)
elif list(report) != sorted(report):
    print("UNSORTED", list(report))
else:
    print("OK")
)";
  // The script reads the path as sys.argv[1]; on a mismatch the report itself is printed with the
  // failure.
  EXPECT_EQ(VellRunPythonScript(script, path), "OK\n") << report;
}

}  // namespace
