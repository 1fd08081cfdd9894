// The YAML reader as an object builder: the event cache, creations from markers, deferred
// proxies, the exclusion between tasklets and the memory estimate.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "IVellObjectProxy.h"
#include "ZorLog.h"
#include "black_test_support.h"
#include "captured_log.h"
#include "fake_tasklets.h"
#include "resources/VellObjectProxy.h"
#include "serialisation/ReaderTasklets.h"
#include "serialisation/YamlReader.h"
#include "serialisation/YamlWriter.h"

namespace {

// Takes a YamlReader through its two steps: Cache parses a text into held events, then Create
// builds an object graph from those events by marker, with 0 for the root. The fixture installs a
// FakeTasklets, so each test decides whether a creation may block, which yield fails and what runs
// during a yield. Errors are read from GetLastError and warnings from CapturedLog, and some tests
// check that a refusal reaches only one of them. Cache has to succeed before Create can return an
// object.
struct HeldYamlReader {
  // Fixture members are constructed before SetUp runs, so the registration can't wait for SetUp.
  // The comma operator completes it before the class name is looked up.
  VellSmartPtr<IVellObjectBuilder> builder =
      (RegisterZooOnce(), MakeObject<IVellObjectBuilder>("YamlReader"));
  YamlReader* operator->() const { return static_cast<YamlReader*>(builder.get()); }
};

// Gives two graphs a comparable form. A failed write is recorded as a non-fatal test failure and
// the text is returned as it stands.
std::string WriteYaml(IRoot* object) {
  RootNoLock<YamlWriter> writer;
  std::string text;
  EXPECT_EQ(writer.WriteObjectToString(object, text), "");
  return text;
}

class YamlBuilder : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterZooOnce();
    m_tasklets.canBlock = false;  // the tests that yield say so
    VellSetReaderTasklets(&m_tasklets);
    // The captured lines are shared by the tests, so they are emptied before the listener goes in;
    // the tests count lines exactly.
    CapturedLog().clear();
    ZOR::RegisterLogListener(CaptureLogLine, ZOR::LOGTYPE_WARN, true, 0);
  }
  void TearDown() override {
    ZOR::UnregisterLogListener(CaptureLogLine);
    VellSetReaderTasklets(nullptr);
    // The hook is shared state and a test's lambda refers to that test's locals. Clearing it here
    // also covers a test that an ASSERT ended early.
    ZooInit::InitializeHook() = nullptr;
  }
  bool Cache(const std::string& text) {
    return m_reader->ReadForCachingFromStream(StreamOf(text).get());
  }
  // The creation calls return a raw pointer that carries a reference; Adopt takes that reference
  // over without adding one.
  VellSmartPtr<IRoot> Create(int32_t marker = 0, IRoot* requester = nullptr, bool yield = false) {
    return VellSmartPtr<IRoot>::Adopt(yield ? m_reader->CreateObjectWithYield(marker, requester)
                                            : m_reader->CreateObject(marker, requester));
  }

  // Declared ahead of the reader, so it is destroyed after it.
  FakeTasklets m_tasklets;
  HeldYamlReader m_reader;
};

const char kChain[] =
    "# a chain of three\n"
    "type: ZooInit\nvalue: 1\nnext:\n    type: ZooInit\n    value: 2\n"
    "    next: {type: ZooInit, value: 3}\n";

TEST_F(YamlBuilder, EveryCreationIsAFreshGraphFromTheCache) {
  ASSERT_TRUE(Cache(kChain));
  VellSmartPtr<IRoot> first = Create();
  VellSmartPtr<IRoot> second = Create();
  ASSERT_TRUE(first && second);
  EXPECT_NE(first.get(), second.get());
  // The pointers differ, so equality is judged on the written text, which covers all three links
  // of the chain.
  EXPECT_EQ(WriteYaml(first.get()), WriteYaml(second.get()));
  EXPECT_EQ(PartOf<ZooInit>(first.get())->initialized, 1);
  // A direct read parses its own stream while the cache is held.
  VellSmartPtr<IRoot> direct = VellSmartPtr<IRoot>::Adopt(
      m_reader->ReadFromStream(StreamOf("type: ZooInit\nvalue: 9\n").get()));
  ASSERT_TRUE(direct);
  EXPECT_EQ(PartOf<ZooInit>(direct.get())->value, 9);
  // The direct read returned 9 from its own stream; a 1 here shows that the cached events were not
  // replaced.
  EXPECT_EQ(PartOf<ZooInit>(Create().get())->value, 1);
}

TEST_F(YamlBuilder, MemoryEstimateCountsCachedEvents) {
  // 8 events around the mapping and 2 per member: 496 members make 1000 events.
  std::string text = "type: ZooInit\n";
  // The same key is repeated on purpose: the estimate counts events as they were parsed and
  // doesn't merge members.
  for (int i = 0; i < 496; ++i) text += "value: 1\n";
  EXPECT_EQ(m_reader->GetMemoryUsage(), 128);
  ASSERT_TRUE(Cache(text));
  // 128 for the reader without a cache plus 64 for each of 1000 events: 128 + 64000.
  EXPECT_EQ(m_reader->GetMemoryUsage(), 64128);
  EXPECT_TRUE(m_reader->IsMemoryUsageKnown());
}

TEST_F(YamlBuilder, FillsThatFindNoObject) {
  m_reader->SetFileName(L"f\u00e9.red");
  ASSERT_TRUE(Cache(kChain));
  EXPECT_FALSE(Cache("just a scalar\n"));
  EXPECT_EQ(m_reader->GetLastError(), "");  // no failure: only no mapping
  EXPECT_FALSE(Cache("a: [1\n"));
  EXPECT_EQ(
      m_reader->GetLastError(),
      "f\u00e9.red, line 1: while parsing a flow sequence - did not find expected ',' or ']'");
  // Deep flow collections stop the fill before libyaml slows down on them.
  EXPECT_FALSE(Cache("a: " + std::string(30000, '[') + std::string(30000, ']') + "\n"));
  EXPECT_NE(m_reader->GetLastError().find("nested more than 4000"), std::string::npos);
  // Marker 0 was valid after the first fill. The failed fills since then have dropped it, so a
  // stale graph can't be created from the earlier text.
  EXPECT_FALSE(Create());
  EXPECT_EQ(m_reader->GetLastError(), "Invalid object marker");
}

TEST_F(YamlBuilder, NullStreamsReadAndWriteNothing) {
  EXPECT_EQ(m_reader->ReadFromStream(nullptr), nullptr);
  EXPECT_FALSE(m_reader->ReadForCachingFromStream(nullptr));
  RootNoLock<YamlWriter> writer;
  VellSmartPtr<IRoot> object = MakeObject("ZooInit");
  EXPECT_EQ(writer.WriteObject(object.get(), nullptr), "No stream to write to");
}

TEST_F(YamlBuilder, MarkersAreCheckedAndARefillNumbersOn) {
  ASSERT_TRUE(Cache(kChain));
  // The chain holds no proxy, so 0 is its only marker. 1 is the first value past it and -1 the
  // first below.
  for (int32_t marker : {-1, 1, 7}) {
    EXPECT_FALSE(Create(marker)) << marker;
    EXPECT_EQ(m_reader->GetLastError(), "Invalid object marker");
  }
  EXPECT_TRUE(Create(0));
  EXPECT_EQ(m_reader->GetLastError(), "Invalid object marker");  // successes keep the text
}

// A proxied mapping isn't built with the root. The proxy gets a marker for that part of the cache,
// and GetObjectA later creates the object from it, which is why IsResident is still false after
// Create.
TEST_F(YamlBuilder, ProxiesAreDeferredToTheirMarker) {
  const std::string text =
      "type: ZooAll\ni32: 1\n"
      "ref:\n    type: VellObjectProxy\n    object: &P {type: ZooInner, innerInt: 5}\n"
      "list: [*P]\n";
  ASSERT_TRUE(Cache(text));
  VellSmartPtr<IRoot> root = Create();
  ASSERT_TRUE(root);
  ZooAll* all = PartOf<ZooAll>(root.get());
  // The alias to the proxied object reads as null, with the complaint.
  EXPECT_EQ(all->list.Count(), 0);
  ASSERT_EQ(CapturedLog().size(), 1u);
  EXPECT_EQ(
      CapturedLog()[0],
      "Reference to anchor 'P' that hasn't been previously set - referencing inside a proxy?");
  VellQueried<IVellObjectProxy> proxy{all->ref};
  ASSERT_TRUE(proxy);
  EXPECT_FALSE(proxy->IsResident());
  const int32_t marker = PartOf<VellObjectProxy>(proxy.get())->objectMarker;
  // The root has marker 0, so the first proxy met gets 1.
  EXPECT_EQ(marker, 1);
  IRoot* inner = proxy->GetObjectA();
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(PartOf<ZooInner>(inner)->innerInt, 5);
  // Met again in a later creation, the proxy's value keeps its marker.
  VellSmartPtr<IRoot> again = Create();
  VellQueried<IVellObjectProxy> second{PartOf<ZooAll>(again.get())->ref};
  EXPECT_EQ(PartOf<VellObjectProxy>(second.get())->objectMarker, marker);
  // A refill numbers on.
  ASSERT_TRUE(Cache(text));
  VellSmartPtr<IRoot> refilled = Create();
  VellQueried<IVellObjectProxy> third{PartOf<ZooAll>(refilled.get())->ref};
  // The same text cached again gives its proxy 2 and not 1, while the root is still reached
  // through 0.
  EXPECT_EQ(PartOf<VellObjectProxy>(third.get())->objectMarker, marker + 1);
  // Marker 1 belonged to the earlier fill. Refusing it keeps a proxy left from that fill from
  // receiving an object out of the new events.
  EXPECT_FALSE(Create(marker));
}

// The reverse of an alias that points into a proxy: here the alias is inside and its anchor
// outside. The root is created without trouble, but the later creation starts at the proxied part
// and never passes Q, so the whole creation fails, with the member's name in front of the error.
TEST_F(YamlBuilder, AProxiedPartCannotSeeAnchorsOutsideIt) {
  const std::string text =
      "type: ZooAll\nlist: [&Q {type: ZooParent}]\n"
      "ref:\n    type: VellObjectProxy\n    object: {type: ZooInner, innerRef: *Q}\n";
  ASSERT_TRUE(Cache(text));
  VellSmartPtr<IRoot> root = Create();
  ASSERT_TRUE(root);
  VellQueried<IVellObjectProxy> proxy{PartOf<ZooAll>(root.get())->ref};
  ASSERT_TRUE(proxy);
  EXPECT_EQ(proxy->GetObjectA(), nullptr);
  EXPECT_EQ(m_reader->GetLastError(),
            "innerRef: Reference to anchor 'Q' that hasn't been previously defined!");
}

TEST_F(YamlBuilder, ACreationYieldsPerTimeSliceAndCanBeKilled) {
  m_tasklets.canBlock = true;
  m_reader->SetTimeSlice(-1);  // stored as 0: a yield at every event
  ASSERT_TRUE(Cache(kChain));
  VellSmartPtr<IRoot> object = Create(0, nullptr, true);
  ASSERT_TRUE(object);
  // The chain's mappings alone make 20 events: 6 starts and ends plus 14 scalars. One yield for
  // each event therefore goes well past 10.
  EXPECT_GT(m_tasklets.yields, 10);
  // CreateObject never yields.
  const int32_t before = m_tasklets.yields;
  // Blocking is still allowed and the time slice is still 0, so the choice of method alone keeps
  // the yield count unchanged.
  EXPECT_TRUE(Create(0, nullptr, false));
  EXPECT_EQ(m_tasklets.yields, before);
  m_tasklets.failAt = m_tasklets.yields + 1;  // killed at its next yield
  EXPECT_FALSE(Create(0, nullptr, true));
  EXPECT_EQ(m_reader->GetLastError(), "Tasklet killed");
}

TEST_F(YamlBuilder, AnotherTaskletsCreationRefusesOrWaits) {
  m_tasklets.canBlock = true;
  m_reader->SetTimeSlice(0);
  ASSERT_TRUE(Cache(kChain));
  std::vector<bool> made;
  m_tasklets.onYield = [&] {
    // Another tasklet asks while the first one yields.
    m_tasklets.current = 2;
    m_tasklets.canBlock = false;
    made.push_back(Create(0, nullptr, true).get() != nullptr);  // may not wait: logged
    VellSmartPtr<IRoot> requester = MakeObject("ZooParent");
    // Passing a requester turns the same refusal silent, so this attempt adds no line to the log.
    made.push_back(Create(0, requester.get(), false).get() != nullptr);  // silent
    m_tasklets.current = 1;
    m_tasklets.canBlock = true;
    // Back on tasklet 1, which may block. Waiting would mean waiting for itself, so the request is
    // refused as a self-reference.
    made.push_back(Create(0, nullptr, true).get() != nullptr);  // the creating tasklet itself
  };
  // The outer creation still completes after the three refusals made during its yield.
  EXPECT_TRUE(Create(0, nullptr, true));
  EXPECT_EQ(made, (std::vector<bool>{false, false, false}));
  ASSERT_EQ(CapturedLog().size(), 2u);
  EXPECT_EQ(CapturedLog()[0],
            "Trying to create an object from '' on a non-yieldingtasklet while another tasklet is "
            "still creating an object from it.");
  EXPECT_EQ(CapturedLog()[1], "Object from '' references itself!");
}

TEST_F(YamlBuilder, AnInitializeThatCreatesAgainIsRefused) {
  ASSERT_TRUE(Cache(kChain));
  std::vector<bool> made;
  ZooInit::InitializeHook() = [&] {
    ZooInit::InitializeHook() = nullptr;
    made.push_back(Create().get() != nullptr);
  };
  EXPECT_TRUE(Create());
  EXPECT_EQ(made, std::vector<bool>{false});
  ASSERT_EQ(CapturedLog().size(), 1u);
  // SetUp left blocking off, yet the message is the self-reference one: being the creating tasklet
  // decides the refusal, whether or not it may wait.
  EXPECT_EQ(CapturedLog()[0], "Object from '' references itself!");
}

}  // namespace
