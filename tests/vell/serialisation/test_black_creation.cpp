// Creating from a black reader: yields per time slice, one creation at a time across
// tasklets, proxies built later from their markers, and the writer's failures.
#include <gtest/gtest.h>

#include <functional>

#include "IVellObjectProxy.h"
#include "ZorLog.h"
#include "black_test_support.h"
#include "captured_log.h"
#include "fake_tasklets.h"
#include "resources/VellObjectProxy.h"
#include "serialisation/ReaderTasklets.h"

namespace {

// Runs creations from a black reader under a fake tasklet scheduler and checks what comes out,
// what is logged and what is released. A test writes an object graph to bytes, lets m_reader cache
// them and only then asks it for objects by marker, 0 being the root. The shared m_tasklets
// decides which tasklet is asking, whether it may block and at which yield it fails, and its
// onYield hook lets a test act in the middle of a running creation. The last tests turn to the
// writer alone.
class BlackCreation : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterZooOnce();
    // Scheduler, log listener and Initialize hook are set outside the fixture object, so TearDown
    // has to take back all three, or they would still act on later tests.
    VellSetReaderTasklets(&m_tasklets);
    CapturedLog().clear();
    ZOR::RegisterLogListener(CaptureLogLine, ZOR::LOGTYPE_ERR, true, 0);
  }
  void TearDown() override {
    ZOR::UnregisterLogListener(CaptureLogLine);
    VellSetReaderTasklets(nullptr);
    ZooInit::InitializeHook() = nullptr;
  }
  // A reader holding a chain of three ZooInit objects, each with its value set.
  void CacheChain() {
    VellSmartPtr<IRoot> top = MakeObject("ZooInit");
    IRoot* last = top.get();
    for (int i = 0; i < 3; ++i) {
      PartOf<ZooInit>(last)->value = i + 1;
      if (i < 2) {
        // The smart pointer made here ends with the statement, so next has to hold a reference of
        // its own for the object to live on.
        PartOf<ZooInit>(last)->next = MakeObject("ZooInit").get();
        last = PartOf<ZooInit>(last)->next.get();
      }
    }
    m_stream = StreamOf(WriteBlack(top.get()));
    ASSERT_TRUE(m_reader->ReadForCachingFromStream(m_stream.get()));
  }

  FakeTasklets m_tasklets;
  HeldReader m_reader;
  VellSmartPtr<IVellMemStream> m_stream;
};

TEST_F(BlackCreation, AZeroTimeSliceYieldsBeforeEveryMemberOfAYieldingCreation) {
  CacheChain();
  // A slice of -1 is over however little time has passed, so the count below does not depend on
  // how fast the creation runs.
  m_reader->SetTimeSlice(-1);
  // The reader returns a pointer that already carries a reference for the caller; Adopt takes that
  // one over instead of adding another.
  VellSmartPtr<IRoot> made =
      VellSmartPtr<IRoot>::Adopt(m_reader->CreateObjectWithYield(0, nullptr));
  ASSERT_TRUE(made);
  EXPECT_EQ(m_tasklets.yields, 5);  // value and next of two objects, value of the last
  made = nullptr;
  // Neither a creation that may not yield nor a tasklet that cannot block yields.
  made = VellSmartPtr<IRoot>::Adopt(m_reader->CreateObject(0, nullptr));
  m_tasklets.canBlock = false;
  made = VellSmartPtr<IRoot>::Adopt(m_reader->CreateObjectWithYield(0, nullptr));
  EXPECT_TRUE(made);
  EXPECT_EQ(m_tasklets.yields, 5);
}

TEST_F(BlackCreation, AKilledTaskletGetsNothingAndEverythingIsReleased) {
  CacheChain();
  m_reader->SetTimeSlice(0);
  // The third yield fails while part of the chain has been built, so there are objects to give
  // back, not just an empty result.
  m_tasklets.failAt = 3;
  EXPECT_FALSE(m_reader->CreateObjectWithYield(0, nullptr));
  EXPECT_EQ(m_reader->GetLastError(), "Tasklet killed");
  EXPECT_EQ(ZooInit::ClassType_()->liveCount.load(), 0);
}

TEST_F(BlackCreation, AnotherTaskletWaitsOrIsRefusedAndTheRunningCreationGoesOn) {
  CacheChain();
  m_reader->SetTimeSlice(0);
  struct Ask {
    int64_t tasklet;
    bool canBlock;
    bool withYield;
    bool requester;
    const char* logged;  // null: nothing logged
  };
  // Tasklet 1 runs the outer creation. Tasklet 2 is refused because it cannot block, tasklet 1
  // because it would wait for itself; in both pairs a requester turns the same refusal silent.
  const Ask asks[] = {
      {2, false, false, false,
       "Trying to create an object from 'chain' on a non-yieldingtasklet while another tasklet is "
       "still creating an object from it."},
      {2, false, false, true, nullptr},
      {1, true, true, false, "Object from 'chain' references itself!"},
      {1, true, true, true, nullptr},
  };
  m_reader->SetFileName(L"chain");
  for (const Ask& ask : asks) {
    SCOPED_TRACE(ask.logged ? ask.logged : "silent");
    CapturedLog().clear();
    // A non-null start value, so that the null expected below proves the nested call was made and
    // refused.
    IRoot* nested = reinterpret_cast<IRoot*>(1);
    m_tasklets.onYield = [&] {
      // The hook poses as the asking tasklet and must put both values back, since the outer
      // creation goes on with them after the yield.
      const int64_t before = std::exchange(m_tasklets.current, ask.tasklet);
      const bool blocks = std::exchange(m_tasklets.canBlock, ask.canBlock);
      VellSmartPtr<IRoot> requester = ask.requester ? MakeObject("ZooParent") : nullptr;
      nested = ask.withYield ? m_reader->CreateObjectWithYield(0, requester.get())
                             : m_reader->CreateObject(0, requester.get());
      m_tasklets.current = before;
      m_tasklets.canBlock = blocks;
    };
    VellSmartPtr<IRoot> made =
        VellSmartPtr<IRoot>::Adopt(m_reader->CreateObjectWithYield(0, nullptr));
    EXPECT_TRUE(made) << m_reader->GetLastError();
    EXPECT_EQ(nested, nullptr);
    EXPECT_EQ(CapturedLog(),
              ask.logged ? std::vector<std::string>{ask.logged} : std::vector<std::string>{});
  }
  // A tasklet that may yield waits frame by frame (here until its yield fails).
  m_tasklets.onYield = [&] {
    m_tasklets.current = 2;
    // The third yield from here fails: with 7 yields so far, failAt becomes 10, and the waiting
    // tasklet gets two waits before its third one ends it.
    m_tasklets.failAt = m_tasklets.yields + 3;
    EXPECT_FALSE(m_reader->CreateObjectWithYield(0, nullptr));
    EXPECT_EQ(m_tasklets.failAt, m_tasklets.yields);
    m_tasklets.current = 1;
  };
  EXPECT_FALSE(m_reader->CreateObjectWithYield(0, nullptr));
  EXPECT_TRUE(CapturedLog().empty());
}

TEST_F(BlackCreation, NewInputWaitsUntilTheRunningCreationEnds) {
  CacheChain();
  m_reader->SetTimeSlice(0);
  bool accepted = true;
  m_tasklets.onYield = [&] {
    m_tasklets.current = 2;
    VellSmartPtr<IVellMemStream> other = StreamOf(WriteBlack(nullptr));
    accepted = m_reader->ReadForCachingFromStream(other.get());
    m_tasklets.current = 1;
  };
  VellSmartPtr<IRoot> made =
      VellSmartPtr<IRoot>::Adopt(m_reader->CreateObjectWithYield(0, nullptr));
  EXPECT_FALSE(accepted);
  ASSERT_TRUE(made);
  EXPECT_EQ(PartOf<ZooInit>(made.get())->value, 1);
}

TEST_F(BlackCreation, AnInitializeCallingBackOnTheMainTaskletIsRefused) {
  CacheChain();
  m_tasklets.current = 0;
  m_tasklets.canBlock = false;
  IRoot* nested = reinterpret_cast<IRoot*>(1);
  ZooInit::InitializeHook() = [&] {
    ZooInit::InitializeHook() = nullptr;
    nested = m_reader->CreateObject(0, nullptr);
  };
  VellSmartPtr<IRoot> made = VellSmartPtr<IRoot>::Adopt(m_reader->CreateObject(0, nullptr));
  EXPECT_TRUE(made);
  EXPECT_EQ(nested, nullptr);
  EXPECT_EQ(PartOf<ZooInit>(made.get())->value, 1);
}

// A ZooAll whose ref is a proxy of a ZooParent and whose list holds that ZooParent again.
std::string ProxyFile(bool proxiedFirst) {
  VellSmartPtr<IRoot> root = MakeObject("ZooAll");
  VellSmartPtr<IRoot> proxied = MakeObject("ZooParent");
  PartOf<ZooParent>(proxied.get())->parentInt = 42;
  VellSmartPtr<IVellObjectProxy> proxy = MakeObject<IVellObjectProxy>("VellObjectProxy");
  proxy->SetObject(proxied.get());
  ZooAll& all = *PartOf<ZooAll>(root.get());
  // The member written first decides the case: ref goes out before list, so either the object
  // itself or its proxy is met first on reading.
  all.ref = (proxiedFirst ? proxied.get() : static_cast<IRoot*>(proxy.get()));
  // ref is a plain pointer that owns a reference, so one is added by hand.
  all.ref->Lock();
  all.list.Append(proxiedFirst ? static_cast<IRoot*>(proxy.get()) : proxied.get());
  return WriteBlack(root.get());
}

TEST_F(BlackCreation, AProxiedObjectIsBuiltOnFirstUseAndReadsAsNullElsewhereInItsGraph) {
  VellSmartPtr<IVellMemStream> stream = StreamOf(ProxyFile(false));
  ASSERT_TRUE(m_reader->ReadForCachingFromStream(stream.get()));
  for (int creation = 0; creation < 2; ++creation) {
    VellSmartPtr<IRoot> root = VellSmartPtr<IRoot>::Adopt(m_reader->CreateObject(0, nullptr));
    ASSERT_TRUE(root) << m_reader->GetLastError();
    ZooAll& all = *PartOf<ZooAll>(root.get());
    // The list's only item is the object the proxy stands for; it reads as null and is not
    // appended.
    EXPECT_EQ(all.list.Count(), 0);
    VellQueried<IVellObjectProxy> proxy{all.ref};
    ASSERT_TRUE(proxy);
    EXPECT_FALSE(proxy->IsResident());
    EXPECT_EQ(PartOf<VellObjectProxy>(proxy.get())->objectMarker, 1);  // met again: reused
    IRoot* object = proxy->GetObjectA();
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(PartOf<ZooParent>(object)->parentInt, 42);
    EXPECT_EQ(proxy->GetObjectA(), object);
  }
  // Markers of an earlier input mean nothing to the next one.
  VellSmartPtr<IVellMemStream> again = StreamOf(ProxyFile(false));
  ASSERT_TRUE(m_reader->ReadForCachingFromStream(again.get()));
  // Marker 1 was handed out for the first input and is refused once a new one is cached.
  EXPECT_FALSE(m_reader->CreateObject(1, nullptr));
  EXPECT_EQ(m_reader->GetLastError(), "Invalid object marker");
  VellSmartPtr<IRoot> root = VellSmartPtr<IRoot>::Adopt(m_reader->CreateObject(0, nullptr));
  VellQueried<IVellObjectProxy> proxy{PartOf<ZooAll>(root.get())->ref};
  // Numbering goes on at 2 instead of starting over, so a proxy left from the old input cannot be
  // given an object of the new one.
  EXPECT_EQ(PartOf<VellObjectProxy>(proxy.get())->objectMarker, 2);
  EXPECT_NE(proxy->GetObjectA(), nullptr);
}

TEST_F(BlackCreation, AProxyOfAnObjectReadBeforeGetsThatObject) {
  std::string error;
  VellSmartPtr<IRoot> root = ReadBlack(ProxyFile(true), &error);
  ASSERT_TRUE(root) << error;
  ZooAll& all = *PartOf<ZooAll>(root.get());
  ASSERT_EQ(all.list.Count(), 1);
  VellQueried<IVellObjectProxy> proxy{all.list.GetAt(0)};
  ASSERT_TRUE(proxy);
  EXPECT_TRUE(proxy->IsResident());
  EXPECT_EQ(proxy->GetObjectA()->GetRoot(), all.ref->GetRoot());
  EXPECT_EQ(PartOf<VellObjectProxy>(proxy.get())->builder, nullptr);
}

TEST_F(BlackCreation, WriterFailuresAreReportedAndNothingReachesTheTarget) {
  RootNoLock<BlackWriter> writer;
  EXPECT_TRUE(writer.GetStringTable().empty());
  VellSmartPtr<IRoot> object = MakeObject("ZooAll");
  ZooAll& all = *PartOf<ZooAll>(object.get());
  VellSmartPtr<IRoot> item = MakeObject("ZooParent");
  // The keys "0" to "65536" are 65537 distinct texts, all for one shared item, so it is the string
  // table that overflows.
  for (int i = 0; i < 65537; ++i) all.dict.Set(std::to_string(i).c_str(), item.get());
  VellSmartPtr<IVellMemStream> stream = NewMemStream();
  EXPECT_EQ(writer.WriteObject(object.get(), stream.get()),
            "More than 65535 distinct texts in one table");
  EXPECT_EQ(stream->GetSize(), 0);

  VellSmartPtr<IRoot> small = MakeObject("ZooParent");
  char buffer[30];
  VellSmartPtr<IVellMemStream> tight = NewMemStream();
  tight->SetBuffer(buffer, sizeof(buffer));
  EXPECT_EQ(writer.WriteObject(small.get(), tight.get()), "The stream refused the write");
  EXPECT_EQ(writer.WriteObject(small.get(), nullptr), "No stream given");
  // The table holds the last object's texts only: a fresh ZooParent has no member to write, and
  // the keys of the failed write are gone.
  EXPECT_EQ(writer.GetStringTable(), (std::vector<std::string>{"ZooParent"}));
  VellSmartPtr<IRoot> big = MakeObject("ZooBig");
  ZooBigElement element{};
  PartOf<ZooBig>(big.get())->big.Append(&element);
  VellSmartPtr<IVellMemStream> untouched = NewMemStream();
  EXPECT_EQ(writer.WriteObject(big.get(), untouched.get()),
            "Structure element larger than 65535 bytes");
  EXPECT_EQ(untouched->GetSize(), 0);
}

TEST_F(BlackCreation, NullTextsAreWrittenAsEmptyOnes) {
  RootNoLock<BlackWriter> writer;
  // Both calls give the same index, and the table ends with one entry for the two.
  EXPECT_EQ(writer.AddString(nullptr), writer.AddString(""));
  EXPECT_EQ(writer.AddWString(nullptr), writer.AddWString(L""));
  EXPECT_EQ(writer.GetStringTable(), (std::vector<std::string>{""}));
  EXPECT_EQ(writer.GetWStringTable(), (std::vector<std::wstring>{L""}));
}

}  // namespace
