// The creation protocol both object builders share: a creation asked for while one runs is
// refused the same way by the black and the YAML reader, logged unless a requester asks.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ZorLog.h"
#include "black_test_support.h"
#include "captured_log.h"
#include "fake_tasklets.h"
#include "serialisation/ReaderTasklets.h"

namespace {

// A builder holding a chain of three ZooInit objects, values 1, 2, 3, read from the file "chain".
VellSmartPtr<IVellObjectBuilder> ChainBuilder(const char* className) {
  VellSmartPtr<IVellObjectBuilder> builder = MakeObject<IVellObjectBuilder>(className);
  std::string bytes;
  if (std::string(className) == "YamlReader") {
    bytes =
        "type: ZooInit\nvalue: 1\nnext:\n    type: ZooInit\n    value: 2\n"
        "    next: {type: ZooInit, value: 3}\n";
  } else {
    VellSmartPtr<IRoot> top = MakeObject("ZooInit");
    IRoot* last = top.get();
    for (int i = 0; i < 3; ++i) {
      PartOf<ZooInit>(last)->value = i + 1;
      if (i == 2) break;
      PartOf<ZooInit>(last)->next = MakeObject("ZooInit").get();
      last = PartOf<ZooInit>(last)->next.get();
    }
    bytes = WriteBlack(top.get());
  }
  auto* reader = dynamic_cast<IRootReader*>(builder.get());
  reader->SetFileName(L"chain");
  reader->SetTimeSlice(0);
  EXPECT_TRUE(reader->ReadForCachingFromStream(StreamOf(bytes).get()));
  return builder;
}

constexpr const char* kItself = "Object from 'chain' references itself!";
constexpr const char* kNonYielding =
    "Trying to create an object from 'chain' on a non-yieldingtasklet while another tasklet is "
    "still creating an object from it.";

// While the outer creation runs, a second one is asked for from an object's Initialize (on the
// creating tasklet) or from the outer creation's yield (on the tasklet given).
struct Ask {
  const char* name;
  bool outerYields;  // the outer creation may yield (and so asks from its yield)
  int64_t tasklet;   // 1 is the outer creation's
  bool canBlock;
  bool withYield;
  bool requester;
  const char* logged;  // null: nothing logged
};

const Ask kAsks[] = {
    {"an Initialize asks again", false, 1, false, false, false, kItself},
    {"an Initialize asks again for a proxy", false, 1, false, false, true, nullptr},
    {"an Initialize asks again, yielding", false, 1, true, true, false, kItself},
    {"the creating tasklet asks again", true, 1, true, true, false, kItself},
    {"the creating tasklet asks again for a proxy", true, 1, true, true, true, nullptr},
    {"the creating tasklet asks without yielding", true, 1, true, false, false, kItself},
    {"another tasklet that cannot block", true, 2, false, true, false, kNonYielding},
    {"another tasklet asking without yielding", true, 2, true, false, false, kNonYielding},
    {"another tasklet for a proxy", true, 2, false, false, true, nullptr},
};

class ReaderCreationRefusals : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    RegisterZooOnce();
    VellSetReaderTasklets(&m_tasklets);
    ZOR::RegisterLogListener(CaptureLogLine, ZOR::LOGTYPE_ERR, true, 0);
  }
  void TearDown() override {
    ZOR::UnregisterLogListener(CaptureLogLine);
    VellSetReaderTasklets(nullptr);
    ZooInit::InitializeHook() = nullptr;
  }
  FakeTasklets m_tasklets;
};

TEST_P(ReaderCreationRefusals, ASecondCreationWhileOneRunsIsRefusedAlike) {
  VellSmartPtr<IVellObjectBuilder> builder = ChainBuilder(GetParam());
  for (const Ask& ask : kAsks) {
    SCOPED_TRACE(ask.name);
    CapturedLog().clear();
    m_tasklets.current = 1;
    m_tasklets.canBlock = ask.outerYields;
    IRoot* nested = reinterpret_cast<IRoot*>(1);
    const std::function<void()> askAgain = [&] {
      const int64_t outerTasklet = std::exchange(m_tasklets.current, ask.tasklet);
      const bool outerBlocks = std::exchange(m_tasklets.canBlock, ask.canBlock);
      VellSmartPtr<IRoot> requester = ask.requester ? MakeObject("ZooParent") : nullptr;
      nested = ask.withYield ? builder->CreateObjectWithYield(0, requester.get())
                             : builder->CreateObject(0, requester.get());
      m_tasklets.current = outerTasklet;
      m_tasklets.canBlock = outerBlocks;
    };
    if (ask.outerYields)
      m_tasklets.onYield = askAgain;
    else
      ZooInit::InitializeHook() = [&] {
        ZooInit::InitializeHook() = nullptr;
        askAgain();
      };
    VellSmartPtr<IRoot> made =
        VellSmartPtr<IRoot>::Adopt(ask.outerYields ? builder->CreateObjectWithYield(0, nullptr)
                                                   : builder->CreateObject(0, nullptr));
    ASSERT_TRUE(made);
    EXPECT_EQ(PartOf<ZooInit>(made.get())->value, 1);
    EXPECT_EQ(nested, nullptr);
    EXPECT_EQ(CapturedLog(),
              ask.logged ? std::vector<std::string>{ask.logged} : std::vector<std::string>{});
    // The reader is free again afterwards.
    EXPECT_TRUE(VellSmartPtr<IRoot>::Adopt(builder->CreateObject(0, nullptr)));
  }
}

INSTANTIATE_TEST_SUITE_P(BothReaders, ReaderCreationRefusals,
                         ::testing::Values("BlackReader", "YamlReader"));

}  // namespace
