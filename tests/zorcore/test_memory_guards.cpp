// The allocator in guard mode. Guard mode is fixed when the process starts, so this binary
// starts itself again with "/memoryGuards" on its command line, as a user would.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <vector>

#include "PlatformCommandLine.h"
#include "ZORMemory.h"
#include "test_memory_support.h"

namespace {

// Death-test children write their error lines to stderr, where the test matches them.
void LogErrorsToStderr() {
  ZOR::RegisterLogListener(&LogToDebugger, ZOR::LOGTYPE_ERR, true, 1);
}

// The switch comes from the process command line, which every form shows.
TEST(MemoryGuards, GuardModeIsOnFromTheCommandLine) {
  EXPECT_TRUE(ZORMemoryGuardsEnabled());
  ASSERT_FALSE(PlatformCommandLineArguments().empty());
  EXPECT_EQ(PlatformCommandLineArguments().back(), "/memoryGuards");
  EXPECT_TRUE(PlatformCommandLine().ends_with(" /memoryGuards"));
  EXPECT_TRUE(PlatformCommandLineWide().ends_with(L" /memoryGuards"));
  EXPECT_TRUE(PlatformCommandLineContains("/memoryGuards"));
  EXPECT_FALSE(PlatformCommandLineContains("Guards /memory"));
}

TEST(MemoryGuards, BlockLayout) {
  auto* data = static_cast<uint8_t*>(ZORMalloc(10));
  ASSERT_NE(data, nullptr);
  const uint8_t* block = data - 64;
  uint32_t sizeWord;
  std::memcpy(&sizeWord, block, 4);
  EXPECT_EQ(sizeWord, 10u);
  for (int i = 4; i < 64; ++i) EXPECT_EQ(block[i], 0xEE) << i;
  for (int i = 0; i < 64; ++i) EXPECT_EQ(data[10 + i], 0xEF) << i;
  EXPECT_EQ(ZORMSize(data), 10u);
  ZORFree(data);
}

TEST(MemoryGuards, ZeroByteBlockCountsItsGuards) {
  const uint64_t before = ZORMallocUsage();
  void* block = ZORMalloc(0);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(ZORMSize(block), 0u);
  EXPECT_EQ(ZORMallocUsage(), before + 128);
  ZORFree(block);
  EXPECT_EQ(ZORMallocUsage(), before);
}

struct OverrunCase {
  const char* name;
  ptrdiff_t offset;  // from the start of a 16-byte block
  const char* message;
};

const OverrunCase kOverruns[] = {
    {"one byte in front", -1,
     "Write outside of allocated memory detected in front of block at 0x[0-9A-F]{16}"},
    {"first front guard byte", -60,
     "Write outside of allocated memory detected in front of block at 0x[0-9A-F]{16}"},
    {"one byte behind", 16,
     "Write outside of allocated memory detected after block at 0x[0-9A-F]{16}"},
    {"last back guard byte", 16 + 63,
     "Write outside of allocated memory detected after block at 0x[0-9A-F]{16}"},
};

TEST(MemoryGuardsDeathTest, OverrunsAreReportedOnFreeWithADebugBreak) {
  for (const OverrunCase& c : kOverruns) {
    EXPECT_EXIT(
        {
          LogErrorsToStderr();
          auto* data = static_cast<uint8_t*>(ZORMalloc(16));
          data[c.offset] = 0;
          ZORFree(data);
        },
        testing::KilledBySignal(SIGTRAP), c.message)
        << c.name;
  }
}

TEST(MemoryGuardsDeathTest, DoubleFreeBreaks) {
  EXPECT_EXIT(
      {
        LogErrorsToStderr();
        void* data = ZORMalloc(16);
        ZORFree(data);
        ZORFree(data);
      },
      testing::KilledBySignal(SIGTRAP), "Freeing a block that was already freed at 0x[0-9A-F]{16}");
}

// With the break hooked, execution continues past the checks and the block is still freed
// exactly once.
TEST(MemoryGuards, OverrunIsReportedOnceAndTheBlockFreed) {
  MemoryFaultCapture capture;
  const uint64_t before = ZORMallocUsage();
  auto* data = static_cast<uint8_t*>(ZORMalloc(16));
  data[-1] = 0;
  data[16] = 0;
  ZORFree(data);
  EXPECT_EQ(capture.Breaks(), 2);
  EXPECT_EQ(capture.Lines().size(), 2u);
  EXPECT_EQ(ZORMallocUsage(), before);
}

// The second free finds the block in no live record and never reads its memory: here the
// block is large enough to leave the quarantine at once, so the heap has it back already (a
// read would be a use after free under the address sanitizer).
TEST(MemoryGuards, DoubleFreeOfABlockTheHeapHasBackIsReportedFromTheRecord) {
  MemoryFaultCapture capture;
  const uint64_t before = ZORMallocUsage();
  void* large = ZORMalloc(40 << 20);
  void* small = ZORMalloc(32);
  ZORFree(large);
  ZORFree(small);
  ZORFree(large);
  ZORFree(small);
  EXPECT_EQ(capture.Breaks(), 2);
  EXPECT_TRUE(capture.Logged("Freeing a block that was already freed at 0x"));
  EXPECT_EQ(ZORMallocUsage(), before);
}

TEST(MemoryGuards, AlignedDoubleFreeIsLoggedWithoutABreak) {
  MemoryFaultCapture capture;
  void* block = ZORAlignedMalloc(100, 64);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 64, 0u);
  ZORAlignedFree(block);
  ZORAlignedFree(block);
  EXPECT_TRUE(capture.Logged("Freeing an aligned block that was already freed at 0x"));
  EXPECT_EQ(capture.Lines().size(), 1u);
  EXPECT_EQ(capture.Breaks(), 0);
}

TEST(MemoryGuards, ReallocCopiesTheCommonBytesAndKeepsGuards) {
  const uint64_t before = ZORMallocUsage();
  auto* data = static_cast<uint8_t*>(ZORMalloc(100));
  for (int i = 0; i < 100; ++i) data[i] = static_cast<uint8_t>(i);
  data = static_cast<uint8_t*>(ZORRealloc(data, 30));
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(ZORMSize(data), 30u);
  for (int i = 0; i < 30; ++i) ASSERT_EQ(data[i], i);
  EXPECT_EQ(data[30], 0xEF);
  data = static_cast<uint8_t*>(ZORRealloc(data, 200));
  ASSERT_NE(data, nullptr);
  for (int i = 0; i < 30; ++i) ASSERT_EQ(data[i], i);
  ZORFree(data);
  EXPECT_EQ(ZORMallocUsage(), before);
}

}  // namespace

int main(int argc, char** argv) {
  if (!ZORMemoryGuardsEnabled()) {
    std::vector<char*> arguments(argv, argv + argc);
    arguments.push_back(const_cast<char*>("/memoryGuards"));
    arguments.push_back(nullptr);
    execv("/proc/self/exe", arguments.data());
    perror("execv");
    return 1;
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
