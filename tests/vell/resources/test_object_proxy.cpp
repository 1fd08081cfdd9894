// The object proxy's states: made through its builder on first use, dropped and remade on
// time-out, unloaded in place for objects that can, frozen, and replaced with or without
// telling the builder.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "IRootReader.h"
#include "IVellObjectProxy.h"
#include "resources/VellObjectProxy.h"
#include "../streams/stream_test_support.h"

namespace {

// An object that drops and reloads its data in place, counting both.
class UnloadableThing : public IUnloadable {
  VELL_CLASS(UnloadableThing, IUnloadable)

 public:
  int32_t unloads = 0;
  int32_t reloads = 0;
  void Unload() override { ++unloads; }
  void Reload() override { ++reloads; }
};

// The class table lists IUnloadable, the interface that lets an object be unloaded in place
// instead of being dropped.
VELL_DEFINE_CLASS(UnloadableThing, "proxytest", "UnloadableThing", "") {
  c.Interface<IUnloadable>();
}

// Records every call a proxy makes; makes UnloadableThing objects (or plain ones).
class RecordingBuilder : public IVellObjectBuilder {
  VELL_CLASS(RecordingBuilder, IVellObjectBuilder)

 public:
  std::vector<std::string> calls;
  bool unloadable = false;
  bool fails = false;

  // Both ways of creating record the same entry, so the tests need not care which one the proxy
  // takes.
  IRoot* CreateObjectWithYield(int32_t marker, IRoot* requester) override {
    return CreateObject(marker, requester);
  }
  IRoot* CreateObject(int32_t marker, IRoot*) override {
    // Recorded before the failure check, so an attempt that yields null still counts as a call.
    calls.push_back("create " + std::to_string(marker));
    if (fails) return nullptr;
    if (unloadable) return VellNew<RootRefLockWR<UnloadableThing>>()->GetRawRoot();
    return CreateByName<IRoot>("MemStream");
  }
  void NotifyDestroy(int32_t marker, IRoot*) override {
    calls.push_back("destroy " + std::to_string(marker));
  }
  void NotifySelected(int32_t marker, IRoot*) override {
    calls.push_back("selected " + std::to_string(marker));
  }
  std::string GetLastError() override { return {}; }
};

VELL_DEFINE_CLASS(RecordingBuilder, "proxytest", "RecordingBuilder", "") {
  c.Interface<IVellObjectBuilder>();
}

class ObjectProxy : public ::testing::Test {
 protected:
  ObjectProxy() : m_held(CreateByName<IVellObjectProxy>("VellObjectProxy")) {}
  // The cast holds because the constructor created the object by this class's name; it lets tests
  // set lastReferencedTime directly instead of waiting.
  VellObjectProxy& Fields() { return *static_cast<VellObjectProxy*>(m_held.p); }
  IVellObjectProxy* proxy() { return m_held.p; }

  // Declared before m_held, so it is destroyed after it: the proxy keeps a plain pointer to its
  // builder and must be released first.
  RootNoLock<RecordingBuilder> m_builder;
  Held<IVellObjectProxy> m_held;
};

TEST_F(ObjectProxy, AFreshProxyHasNothingToGive) {
  ASSERT_NE(proxy(), nullptr);
  EXPECT_EQ(proxy()->GetObjectA(), nullptr);
  EXPECT_FALSE(proxy()->IsResident());
  EXPECT_FALSE(proxy()->UpdateUnloadWhenUnreferenced(0, 1));
}

// A failed creation is not remembered. The first get fails, the second asks again and succeeds,
// and the third returns the kept object, so three gets leave two "create 4" entries.
TEST_F(ObjectProxy, TheBuilderMakesTheObjectOnceAndAgainAfterAFailure) {
  m_builder.fails = true;
  proxy()->SetBuilder(&m_builder, 4);
  EXPECT_EQ(proxy()->GetObjectA(), nullptr);
  m_builder.fails = false;
  IRoot* object = proxy()->GetObjectA();
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(proxy()->GetObjectA(), object);
  EXPECT_EQ(m_builder.calls, (std::vector<std::string>{"create 4", "create 4"}));
  proxy()->NotifySelected();
  EXPECT_EQ(m_builder.calls.back(), "selected 4");
}

TEST_F(ObjectProxy, ATimeOutDropsOnlyAfterMoreThanItsLength) {
  struct Case {
    int64_t lastReferenced;  // the frame time is 0 without an OS object
    int64_t timeout;
    bool unloads;
  };
  // With the frame time at 0, -10 means 10 idle, which is not more than 10, so the object stays;
  // -11 means 11 and it goes. A time-out of 0 turns unloading off, however long the object has
  // been idle.
  const Case cases[] = {{-10, 10, false}, {-11, 10, true}, {-11, 0, false}};
  for (const Case& c : cases) {
    proxy()->SetBuilder(&m_builder, 1);
    ASSERT_NE(proxy()->GetObjectA(), nullptr);
    // Clears what the setup recorded, so only calls made by the time-out are compared.
    m_builder.calls.clear();
    Fields().lastReferencedTime = c.lastReferenced;
    // The first argument has no say: counted from 12345, the first row would be idle for 12355 and
    // would unload.
    EXPECT_EQ(proxy()->UpdateUnloadWhenUnreferenced(12345, c.timeout), c.unloads);
    EXPECT_EQ(proxy()->IsResident(), !c.unloads);
    EXPECT_EQ(m_builder.calls,
              c.unloads ? std::vector<std::string>{"destroy 1"} : std::vector<std::string>{});
  }
}

TEST_F(ObjectProxy, AnUnloadableObjectStaysAndIsReloadedOnItsNextUse) {
  m_builder.unloadable = true;
  proxy()->SetBuilder(&m_builder, 2);
  auto* thing = static_cast<UnloadableThing*>(proxy()->GetObjectA());
  Fields().lastReferencedTime = -100;
  // True here means the data was unloaded, not that the object went: the proxy keeps its pointer
  // and stays resident.
  EXPECT_TRUE(proxy()->UpdateUnloadWhenUnreferenced(0, 1));
  EXPECT_TRUE(proxy()->IsResident());
  EXPECT_EQ(thing->unloads, 1);
  EXPECT_FALSE(proxy()->UpdateUnloadWhenUnreferenced(0, 1));  // already unloaded in place
  // The same pointer comes back; this get calls Reload once and clears reloadWhenReferenced.
  EXPECT_EQ(proxy()->GetObjectA(), thing);
  EXPECT_EQ(thing->reloads, 1);
  EXPECT_FALSE(Fields().reloadWhenReferenced);
}

TEST_F(ObjectProxy, FreezeMakesTheObjectAndDropsTheBuilder) {
  proxy()->SetBuilder(&m_builder, 3);
  // No get came before, so Freeze itself must create the object while it still has the builder.
  proxy()->Freeze();
  EXPECT_TRUE(proxy()->IsResident());
  EXPECT_EQ(Fields().builder, nullptr);
  Fields().lastReferencedTime = -100;
  EXPECT_FALSE(proxy()->UpdateUnloadWhenUnreferenced(0, 1));  // a frozen proxy never unloads
}

TEST_F(ObjectProxy, ReplacingTheObjectTellsTheBuilderOnlyWhenAsked) {
  proxy()->SetBuilder(&m_builder, 5);
  proxy()->GetObjectA();
  Held<IRoot> other(CreateByName<IRoot>("MemStream"));
  // The builder stays attached and gets no destroy notice, so its log still ends at "create 5".
  proxy()->SetObjectFromBuilder(other.p);
  EXPECT_EQ(Fields().builder, &m_builder);
  EXPECT_EQ(m_builder.calls, (std::vector<std::string>{"create 5"}));
  RootNoLock<RecordingBuilder> second;
  proxy()->SetBuilder(&second, 6);  // the old builder hears of it, with the old marker
  EXPECT_EQ(m_builder.calls.back(), "destroy 5");
  // Changing the builder kept the object: the second builder is never asked to create one, as its
  // log below shows.
  EXPECT_EQ(proxy()->GetObjectA(), other.p);
  // Tells the current builder, with marker 6, and then lets go of it. That also matters for
  // lifetime, as the local second builder is destroyed before the fixture's proxy.
  proxy()->SetObject(nullptr);
  EXPECT_EQ(second.calls, (std::vector<std::string>{"destroy 6"}));
  EXPECT_EQ(Fields().builder, nullptr);
  EXPECT_FALSE(proxy()->IsResident());
}

}  // namespace
