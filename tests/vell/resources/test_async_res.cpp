// The asynchronous resource base with scripted steps. Without a resource manager the steps
// run on the calling thread, one after the other, so every state and notification is exact.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "IVellCallbackMan.h"
#include "VellAsyncRes.h"
#include "resources/VellResMan.h"
#include "resource_test_support.h"

namespace {

// Each overridden step returns what its field says, and the defaults describe a load that
// succeeds. Set the fields before Initialize: without a resource manager the steps have already
// run when it returns.
class Scripted : public VellAsyncRes {
  VELL_CLASS(Scripted, VellAsyncRes)

 public:
  bool opens = true;
  LoadingResult result = Loaded;
  bool prepares = true;
  std::vector<std::string>* log = nullptr;
  // Not owned. The latch has to outlive the load, which reads it on a worker until it is released.
  Latch* gate = nullptr;  // a load that waits until the test lets it go

  using VellAsyncRes::FindFirstQueryArgumentByName;
  using VellAsyncRes::NotifyRebuildCachedData;

 protected:
  bool DoOpenStream() override { return opens; }
  LoadingResult DoLoad() override {
    if (gate) Latch::Run(gate);
    return result;
  }
  bool DoPrepare() override { return prepares; }
  void OnShutdown() override {
    // The log is optional: tests that don't look at the shutdown leave it null.
    if (log) log->push_back("shutdown");
  }
};

}  // namespace

VELL_DEFINE_CLASS(Scripted, "tests", "Scripted", "") {
  c.Parent<VellAsyncRes>();
}

namespace {

using ScriptedObject = RootRefLockWRShutdown<Scripted>;

// Records what it hears, tagged with its name.
struct Follower : IVellAsyncResNotifyTarget {
  // Followers given the same log write into one list, so their order relative to each other, and
  // to the resource's "shutdown", can be compared.
  Follower(std::string name, std::vector<std::string>* log) : name(std::move(name)), log(log) {}
  void ReleaseCachedData(IVellResource*) override { log->push_back("release " + name); }
  void RebuildCachedData(IVellResource*) override { log->push_back("rebuild " + name); }
  std::string name;
  std::vector<std::string>* log;
};

struct States {
  bool loading, prepared, good;
  bool operator==(const States&) const = default;
};
States StatesOf(Scripted& resource) {
  return {resource.IsLoading(), resource.IsPrepared(), resource.IsGood()};
}

class AsyncRes : public ::testing::Test {
 protected:
  void SetUp() override {
    resource = VellNew<ScriptedObject>();
    resource->log = &log;
  }
  // The last release logs "shutdown" into the fixture's list, which still exists here because
  // members are destroyed only after TearDown.
  void TearDown() override { resource->Unlock(); }

  ScriptedObject* resource = nullptr;
  std::vector<std::string> log;
};

TEST_F(AsyncRes, TheQueryIsParsedAndThePathKeptWhole) {
  // The first question mark ends the file path. The ampersands then give x with 1, y without an
  // equals sign, an empty name with v, and z with an empty value. The trailing ampersand must not
  // hide the v found under the empty name.
  resource->Initialize(L"a/b.txt?x=1&y&=v&z=&", L"");
  EXPECT_EQ(resource->GetPath(), L"a/b.txt?x=1&y&=v&z=&");
  EXPECT_EQ(resource->GetFilePath(), L"a/b.txt");
  EXPECT_EQ(resource->GetQuery(), L"x=1&y&=v&z=&");
  struct Case {
    const wchar_t* name;
    // Null differs from an empty value: y and z are found with an empty string, while X is not
    // found at all because names are compared with their case.
    const wchar_t* value;  // null: absent
  } cases[] = {{L"x", L"1"}, {L"y", L""}, {L"", L"v"}, {L"z", L""}, {L"X", nullptr}};
  for (const Case& c : cases) {
    const auto* found = resource->FindFirstQueryArgumentByName(c.name);
    ASSERT_EQ(found != nullptr, c.value != nullptr);
    if (found) {
      EXPECT_EQ(found->second, c.value);
    }
  }
}

// Every outcome ends prepared and no longer loading, failures included, so only IsGood tells
// success from failure. Targets are told of failures too; LoadedWithoutNotify is the one result
// here that leaves them unheard.
TEST_F(AsyncRes, EachOutcomeEndsInItsStatesAndTellsTheTargets) {
  struct Case {
    const char* what;
    bool opens;
    VellAsyncRes::LoadingResult result;
    bool prepares;
    States after;
    size_t rebuilds;
  } cases[] = {
      {"loaded and prepared", true, VellAsyncRes::Loaded, true, {false, true, true}, 1},
      {"prepare fails", true, VellAsyncRes::Loaded, false, {false, true, false}, 1},
      {"loaded without notify",
       true,
       VellAsyncRes::LoadedWithoutNotify,
       true,
       {false, true, true},
       0},
      {"load fails", true, VellAsyncRes::Failed, true, {false, true, false}, 1},
      {"open fails", false, VellAsyncRes::Loaded, true, {false, true, false}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedObject* subject = VellNew<ScriptedObject>();
    std::vector<std::string> heard;
    Follower follower("f", &heard);
    // Added before Initialize, while the resource is not prepared, so the follower isn't told on
    // being added and the count holds only what the load itself sends.
    subject->AddNotifyTarget(&follower);
    subject->opens = c.opens;
    subject->result = c.result;
    subject->prepares = c.prepares;
    subject->Initialize(L"res:/x.test", L"");
    EXPECT_EQ(StatesOf(*subject), c.after);
    EXPECT_EQ(heard.size(), c.rebuilds);
    // The resource keeps a pointer to the follower, which is a local of this pass, so it is taken
    // out before either goes away.
    subject->RemoveNotifyTarget(&follower);
    subject->Unlock();
  }
}

TEST_F(AsyncRes, AnEmptyPathLoadsNothing) {
  resource->Initialize(L"", L"");
  // Not even prepared is set, unlike a failed open, which ends as prepared but not good.
  EXPECT_EQ(StatesOf(*resource), (States{false, false, false}));
}

TEST_F(AsyncRes, ATargetAddedWhenPreparedHearsAtOnceAndReloadTellsReleaseFirst) {
  resource->Initialize(L"res:/x.test", L"ex");
  Follower a("a", &log), b("b", &log);
  resource->AddNotifyTarget(&a);
  EXPECT_EQ(log, std::vector<std::string>{"rebuild a"});
  resource->AddNotifyTarget(&b);
  // Drops the two "rebuild" lines written on adding, so that the list below holds the reload
  // alone.
  log.clear();
  // Without a resource manager the whole reload runs inside this call. Both targets hear the
  // release before either hears a rebuild, each time in the order they were added.
  resource->Reload();
  EXPECT_EQ(log, (std::vector<std::string>{"release a", "release b", "rebuild a", "rebuild b"}));
  EXPECT_EQ(resource->GetExt(), L"ex");
  resource->RemoveNotifyTarget(&a);
  resource->RemoveNotifyTarget(&b);
}

TEST_F(AsyncRes, RemovingTargetsKeepsTheOthersInOrderAndAnUnknownOneIsLogged) {
  std::vector<Follower> followers;
  for (int i = 0; i < 33; ++i) followers.emplace_back(std::to_string(i), &log);
  // Addresses are taken only now that the vector has its full size; growing it afterwards could
  // move the followers and leave the resource with stale pointers.
  for (Follower& f : followers) resource->AddNotifyTarget(&f);
  std::vector<int> remaining(33);
  for (int i = 0; i < 33; ++i) remaining[i] = i;
  // Takes one from the middle, then the first, then the last. By the time 31 is removed it is the
  // last one left, since 32 has gone.
  for (int removed : {17, 0, 32, 5, 31}) {
    resource->RemoveNotifyTarget(&followers[removed]);
    std::erase(remaining, removed);
    log.clear();
    resource->NotifyRebuildCachedData();
    std::vector<std::string> expected;
    for (int i : remaining) expected.push_back("rebuild " + std::to_string(i));
    EXPECT_EQ(log, expected);
  }
  LogCapture errors(ZOR::LOGTYPE_ERR);
  // Follower 17 was the first one removed in the loop above, so the resource no longer knows it.
  resource->RemoveNotifyTarget(&followers[17]);
  EXPECT_TRUE(errors.Contains("VellAsyncRes::RemoveNotifyTarget - target not registered"));
  for (int i : remaining) resource->RemoveNotifyTarget(&followers[i]);
}

TEST_F(AsyncRes, ATargetRemovingItselfWhileToldIsSafe) {
  // Changes the target list from inside the notification that is walking it. The later
  // NotifyRebuildCachedData must then find nobody, which keeps the count at 1.
  struct Leaver : IVellAsyncResNotifyTarget {
    VellAsyncRes* from;
    int heard = 0;
    void ReleaseCachedData(IVellResource*) override {}
    void RebuildCachedData(IVellResource*) override {
      ++heard;
      from->RemoveNotifyTarget(this);
    }
  } leaver;
  leaver.from = resource;
  resource->Initialize(L"res:/x.test", L"");
  resource->AddNotifyTarget(&leaver);  // prepared: told at once, and leaves
  resource->NotifyRebuildCachedData();
  EXPECT_EQ(leaver.heard, 1);
}

TEST_F(AsyncRes, ShutdownOfAResourceThatIsNotLoadingOnlyRunsItsHook) {
  resource->Initialize(L"res:/x.test", L"");
  resource->Shutdown();
  EXPECT_EQ(log, std::vector<std::string>{"shutdown"});
  // The finished load is not undone: the resource stays prepared and good after its shutdown.
  EXPECT_EQ(StatesOf(*resource), (States{false, true, true}));
}

TEST_F(AsyncRes, TheLastReleaseRunsShutdown) {
  ScriptedObject* other = VellNew<ScriptedObject>();
  std::vector<std::string> heard;
  other->log = &heard;
  other->Unlock();
  EXPECT_EQ(heard, std::vector<std::string>{"shutdown"});
}

// With the real queues: loads on four workers, prepares on this thread standing in for the
// main thread, states read from another thread meanwhile.
class AsyncResQueued : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterModuleClassesOnce();
    workers = CreateByName<IVellCallbackMan>("VellCallbackMan");
    workers->SetThreadCount(4);
    workers->Start();
    VeCallbackMan = workers;
    resMan = VellNew<RootRefLockWR<VellResMan>>();
    resMan->Initialize();  // this thread is the main thread
    // Set last, when the manager is initialized and the workers run: from here on resources queue
    // their steps instead of running them on the calling thread.
    VeResMan = resMan;
  }
  void TearDown() override {
    // Taken away first, so that no resource can reach the manager while it shuts down. The workers
    // are stopped after it, in the reverse of the set-up order.
    VeResMan = nullptr;
    resMan->Shutdown();
    resMan->Unlock();
    workers->Stop();
    VeCallbackMan = nullptr;
    workers->Unlock();
  }
  // Frames until the condition holds (bounded).
  bool Pump(const std::function<bool()>& condition) {
    // Update runs the queued prepare steps on this thread before each check. A plain Eventually
    // doesn't, which is how other tests hold a resource between its load and its prepare step.
    return Eventually([&] {
      resMan->Update();
      return condition();
    });
  }

  IVellCallbackMan* workers = nullptr;
  VellResMan* resMan = nullptr;
};

TEST_F(AsyncResQueued, ManyResourcesLoadOnWorkersAndPrepareOnTheMainThread) {
  std::vector<ScriptedObject*> resources;
  for (int i = 0; i < 50; ++i) resources.push_back(VellNew<ScriptedObject>());
  std::atomic<bool> done{false};
  // Reads the flags while workers and the main thread change them, and throws the results away. It
  // has to be joined before the resources are unlocked, since it goes through all of them until
  // done is set.
  std::thread reader([&] {
    while (!done)
      for (ScriptedObject* r : resources) (void)(r->IsLoading() + r->IsPrepared() + r->IsGood());
  });
  for (ScriptedObject* r : resources) r->Initialize(L"res:/x.test", L"");
  EXPECT_TRUE(Pump([&] {
    return std::all_of(resources.begin(), resources.end(),
                       [](ScriptedObject* r) { return r->IsPrepared(); });
  }));
  done = true;
  reader.join();
  for (ScriptedObject* r : resources) {
    EXPECT_TRUE(r->IsGood());
    EXPECT_FALSE(r->IsLoading());
    r->Unlock();
  }
}

TEST_F(AsyncResQueued, CancellingARunningLoadWaitsItOutAndDropsItsPrepareStep) {
  ScriptedObject* resource = VellNew<ScriptedObject>();
  Latch gate;
  resource->gate = &gate;
  resource->Initialize(L"res:/x.test", L"");
  // Waits until the worker is inside DoLoad, so that the cancel meets a running load and not a
  // queued one.
  ASSERT_TRUE(Eventually([&] { return gate.started.load(); }));
  // The release has to come from another thread, because this one is blocked inside
  // CancelPendingLoad until the load returns.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    gate.released = true;
  });
  resource->CancelPendingLoad();  // returns only once the running load has returned
  release.join();
  EXPECT_TRUE(gate.finished);
  EXPECT_FALSE(resource->IsLoading());
  // Five frames give a prepare step that was queued in spite of the cancel the chance to run and
  // set the prepared flag.
  for (int frame = 0; frame < 5; ++frame) resMan->Update();
  EXPECT_FALSE(resource->IsPrepared());  // its prepare step never ran
  resource->Unlock();
}

TEST_F(AsyncResQueued, ReleasingAResourceWhileItsLoadIsQueuedCancelsTheLoad) {
  Latch holder;  // keeps every worker busy so the load stays queued
  // One latch serves all four workers: each blocks on the same released flag, so a single store
  // lets them all go.
  for (int i = 0; i < 4; ++i) workers->Add(&Latch::Run, &holder, 0, nullptr);
  ScriptedObject* resource = VellNew<ScriptedObject>();
  std::vector<std::string> log;
  resource->log = &log;
  resource->Initialize(L"res:/x.test", L"");
  resource->Unlock();  // the last release shuts it down first: the queued load is cancelled
  EXPECT_EQ(log, std::vector<std::string>{"shutdown"});
  holder.released = true;
  // The latch is a local that the workers still read, so the test stays until no call is pending.
  EXPECT_TRUE(Eventually([&] { return workers->GetPendingCount() == 0; }));
}

TEST_F(AsyncResQueued, ACancelClearsOnlyLoadingAtEveryStageAndNoStepRunsAfterIt) {
  // How far the subject has come when the cancel arrives. For ReloadQueued the first load tells
  // "rebuild f" and Reload tells "release f" at once. The cancelled reload never rebuilds, and the
  // flags that Reload cleared don't come back.
  enum class Stage { LoadQueued, PrepareQueued, ReloadQueued, Prepared };
  struct Case {
    const char* what;
    Stage stage;
    States afterCancel;
    std::vector<std::string> heard;
  } cases[] = {
      {"load queued", Stage::LoadQueued, {false, false, false}, {}},
      {"prepare step queued", Stage::PrepareQueued, {false, false, false}, {}},
      {"reload of a good resource queued",
       Stage::ReloadQueued,
       {false, false, false},
       {"rebuild f", "release f"}},
      {"prepared, nothing pending", Stage::Prepared, {false, true, true}, {"rebuild f"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedObject* subject = VellNew<ScriptedObject>();
    std::vector<std::string> heard;
    Follower follower("f", &heard);
    subject->AddNotifyTarget(&follower);
    Latch holder;  // keeps every worker busy so a load stays queued
    const auto holdWorkers = [&] {
      for (int i = 0; i < 4; ++i) workers->Add(&Latch::Run, &holder, 0, nullptr);
    };
    // For a queued load the workers must be blocked before Initialize, which is why that stage
    // initializes further down. The other stages need free workers for their first load.
    if (c.stage == Stage::LoadQueued) holdWorkers();
    if (c.stage != Stage::LoadQueued) subject->Initialize(L"res:/x.test", L"");
    if (c.stage == Stage::ReloadQueued || c.stage == Stage::Prepared) {
      ASSERT_TRUE(Pump([&] { return subject->IsPrepared(); }));
    }
    if (c.stage == Stage::ReloadQueued) {
      holdWorkers();
      subject->Reload();
    }
    if (c.stage == Stage::LoadQueued) subject->Initialize(L"res:/x.test", L"");
    if (c.stage == Stage::PrepareQueued) {  // the worker is done; the main thread has not pumped
      // Eventually and not Pump: a pump would run the prepare step, and the subject would already
      // be prepared when the cancel comes.
      ASSERT_TRUE(Eventually([&] { return workers->GetPendingCount() == 0; }));
    }
    subject->CancelPendingLoad();
    EXPECT_EQ(StatesOf(*subject), c.afterCancel);
    holder.released = true;
    // Lets a load that survived the cancel finish before the frames below, which would then run
    // its prepare step. It also keeps the latch alive until the workers have left it.
    ASSERT_TRUE(Eventually([&] { return workers->GetPendingCount() == 0; }));
    for (int frame = 0; frame < 5; ++frame) resMan->Update();
    EXPECT_EQ(StatesOf(*subject), c.afterCancel);
    EXPECT_EQ(heard, c.heard);
    subject->RemoveNotifyTarget(&follower);
    subject->Unlock();
  }
}

TEST_F(AsyncResQueued, ReleasingAResourceWhosePrepareStepIsQueuedDropsTheStep) {
  ScriptedObject* resource = VellNew<ScriptedObject>();
  std::vector<std::string> log;
  resource->log = &log;
  resource->Initialize(L"res:/x.test", L"");
  ASSERT_TRUE(Eventually([&] { return workers->GetPendingCount() == 0; }));
  resource->Unlock();  // the last release cancels the queued prepare step before it goes
  for (int frame = 0; frame < 5; ++frame) resMan->Update();
  EXPECT_EQ(log, std::vector<std::string>{"shutdown"});
}

}  // namespace
