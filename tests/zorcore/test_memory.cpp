// The allocator families in plain mode (no "/memoryGuards" on the command line).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <latch>
#include <thread>
#include <vector>

#include "ZORMemory.h"
#include "ZorAssert.h"
#include "test_memory_support.h"

namespace {

constexpr size_t kTooLarge = size_t{UINT32_MAX} + 1;

void FillPattern(void* block, size_t bytes) {
  auto* p = static_cast<uint8_t*>(block);
  for (size_t i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(i * 7 + 3);
}

bool HasPattern(const void* block, size_t bytes) {
  const auto* p = static_cast<const uint8_t*>(block);
  for (size_t i = 0; i < bytes; ++i) {
    if (p[i] != static_cast<uint8_t>(i * 7 + 3)) return false;
  }
  return true;
}

TEST(Memory, PlainModeByDefault) {
  EXPECT_FALSE(ZORMemoryGuardsEnabled());
}

// A plain block's size is the size asked for, every byte of it usable, and it is what the
// counter counts.
TEST(Memory, UsageReturnsToItsValueAfterBalancedPairs) {
  for (size_t size : {size_t{0}, size_t{1}, size_t{24}, size_t{1000}, size_t{1} << 20}) {
    const uint64_t before = ZORMallocUsage();
    void* block = ZORMalloc(size);
    ASSERT_NE(block, nullptr) << size;
    EXPECT_EQ(ZORMSize(block), size);
    std::memset(block, 0xA5, ZORMSize(block));  // every byte of it is usable
    EXPECT_EQ(ZORMallocUsage(), before + size);
    ZORFree(block);
    EXPECT_EQ(ZORMallocUsage(), before) << size;
  }
}

// Every request size, across the heap's small size classes and past them, keeps its own size
// and balances the counter.
TEST(Memory, UsageCountsTheBlocksOwnSizeForEveryRequestSize) {
  for (size_t size = 0; size <= 4200; ++size) {
    const uint64_t before = ZORMallocUsage();
    void* block = ZORMalloc(size);
    ASSERT_NE(block, nullptr) << size;
    ASSERT_EQ(ZORMSize(block), size);
    ASSERT_EQ(ZORMallocUsage(), before + size) << size;
    ZORFree(block);
    ASSERT_EQ(ZORMallocUsage(), before) << size;
  }
}

// A thread's first allocation and first free take the counter's slow path (the thread has no
// counter slot yet); the later ones the fast path. Both must give the same block sizes and
// count the same, whichever thread frees.
TEST(Memory, FirstAndLaterCallsOfAThreadCountAlike) {
  for (size_t size : {size_t{0}, size_t{1}, size_t{64}, size_t{4096}, size_t{1} << 20}) {
    const uint64_t before = ZORMallocUsage();
    void* first = nullptr;
    void* later = nullptr;
    std::thread([&] {
      first = ZORMalloc(size);
      later = ZORMalloc(size);
    }).join();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(later, nullptr);
    EXPECT_EQ(ZORMSize(first), size);
    EXPECT_EQ(ZORMSize(later), size);
    EXPECT_EQ(ZORMallocUsage(), before + 2 * size) << size;
    std::thread([&] {
      ZORFree(later);
      EXPECT_EQ(ZORMallocUsage(), before + size) << size;
      ZORFree(first);
    }).join();
    EXPECT_EQ(ZORMallocUsage(), before) << size;
  }
}

// Blocks freed on another thread than the one that took them, and threads that end while
// their blocks live on: the per-thread counting must still add up.
TEST(Memory, UsageBalancesAcrossThreads) {
  const uint64_t before = ZORMallocUsage();
  constexpr int kThreads = 8, kBlocks = 200;
  std::vector<void*> blocks(kThreads * kBlocks);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kBlocks; ++i) blocks[t * kBlocks + i] = ZORMalloc(16 + i);
    });
  }
  for (auto& thread : threads) thread.join();
  threads.clear();
  EXPECT_GT(ZORMallocUsage(), before);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread frees the blocks of its neighbour.
      const int owner = (t + 1) % kThreads;
      for (int i = 0; i < kBlocks; ++i) ZORFree(blocks[owner * kBlocks + i]);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(ZORMallocUsage(), before);
}

// More threads than the counter has per-thread slots: alive all at once (some count in the
// shared overflow), and one after another (each ended thread's slot and count pass on to the
// next). Blocks outlive their threads and are freed by the main thread.
TEST(Memory, UsageBalancesWithMoreThreadsThanCounterSlots) {
  constexpr int kThreads = 300;
  constexpr size_t kBlockSize = 40;
  for (const bool allAtOnce : {true, false}) {
    const uint64_t before = ZORMallocUsage();
    std::vector<void*> blocks(kThreads);
    std::latch allocated(allAtOnce ? kThreads : 1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        blocks[t] = ZORMalloc(kBlockSize);
        if (allAtOnce) allocated.arrive_and_wait();  // every thread is alive while the others count
      });
      if (!allAtOnce) threads.back().join();
    }
    for (auto& thread : threads) {
      if (thread.joinable()) thread.join();
    }
    uint64_t blockBytes = 0;
    for (void* block : blocks) blockBytes += ZORMSize(block);
    EXPECT_GE(blockBytes, kThreads * kBlockSize);
    EXPECT_EQ(ZORMallocUsage(), before + blockBytes) << allAtOnce;
    for (void* block : blocks) ZORFree(block);
    EXPECT_EQ(ZORMallocUsage(), before) << allAtOnce;
  }
}

// Blocks allocated on one thread and freed on another, and blocks taken and freed on one
// thread, while a reader reads the usage: it never sees a free without the allocation it
// follows, so it never reads less than what was allocated before.
TEST(Memory, UsageReadWhileBlocksPassBetweenThreadsNeverCountsAFreeAlone) {
  constexpr int kBlocks = 20000;
  constexpr size_t kBlockSize = 1000;
  const uint64_t before = ZORMallocUsage();
  std::atomic<void*> handoff{nullptr};
  std::atomic<bool> done{false};
  // A thread of its own takes and frees blocks on its one slot all the while.
  std::thread churn([&] {
    while (!done.load(std::memory_order_relaxed)) ZORFree(ZORMalloc(kBlockSize));
  });
  std::thread producer([&] {
    for (int i = 0; i < kBlocks; ++i) {
      void* block = ZORMalloc(kBlockSize);
      void* empty = nullptr;
      while (!handoff.compare_exchange_weak(empty, block, std::memory_order_release,
                                            std::memory_order_relaxed)) {
        empty = nullptr;
        std::this_thread::yield();
      }
    }
  });
  std::thread consumer([&] {
    for (int i = 0; i < kBlocks; ++i) {
      void* block;
      while ((block = handoff.exchange(nullptr, std::memory_order_acquire)) == nullptr)
        std::this_thread::yield();
      ZORFree(block);
    }
    done.store(true, std::memory_order_release);
  });
  uint64_t lowest = UINT64_MAX;
  while (!done.load(std::memory_order_acquire)) lowest = std::min(lowest, ZORMallocUsage());
  producer.join();
  consumer.join();
  churn.join();
  EXPECT_GE(lowest, before);
  EXPECT_EQ(ZORMallocUsage(), before);
}

// The request limit holds the same on a thread's first call (it has no counter slot yet) and on
// its later ones: refused sizes log the failure and count nothing, the rest are counted.
TEST(Memory, RequestLimitHoldsWithAndWithoutACounterSlot) {
  struct Step {
    size_t size;
    bool refused;
  };
  static constexpr Step kSteps[] = {
      {kTooLarge, true},  // first call of the thread: no slot yet
      {SIZE_MAX, true},
      {64, false},        // takes the thread's slot
      {kTooLarge, true},  // from here on the slot's own test
      {SIZE_MAX, true},
      {size_t{UINT32_MAX} + 2, true},
      {0, false},
  };
  MemoryFaultCapture capture;
  const uint64_t before = ZORMallocUsage();
  std::vector<void*> kept;
  std::thread([&] {
    for (const Step& step : kSteps) {
      const uint64_t usage = ZORMallocUsage();
      void* block = ZORMalloc(step.size);
      EXPECT_EQ(block == nullptr, step.refused) << step.size;
      EXPECT_EQ(ZORMallocUsage(), usage + (step.refused ? 0 : step.size)) << step.size;
      if (block != nullptr) kept.push_back(block);
    }
    for (void* block : kept) ZORFree(block);
  }).join();
  EXPECT_EQ(ZORMallocUsage(), before);
  size_t refused = 0;
  for (const Step& step : kSteps) refused += step.refused ? 1 : 0;
  EXPECT_EQ(capture.Lines().size(), refused);
  EXPECT_TRUE(capture.Logged("Failed to allocate 4294967296 bytes of memory"));
}

TEST(Memory, NullIsAcceptedEverywhere) {
  const uint64_t before = ZORMallocUsage();
  ZORFree(nullptr);
  ZORAlignedFree(nullptr);
  ZORFreeWithTracking(nullptr);
  ZORAlignedFreeWithTracking(nullptr);
  EXPECT_EQ(ZORStrDup(nullptr), nullptr);
  EXPECT_EQ(ZORWStrDup(nullptr), nullptr);
  EXPECT_EQ(ZORStrDupWithTracking(nullptr, "Test/null", __FILE__, __LINE__), nullptr);
  EXPECT_EQ(ZORWStrDupWithTracking(nullptr, "Test/null", __FILE__, __LINE__), nullptr);
  EXPECT_EQ(ZORMallocUsage(), before);
}

// Sizes past 32 bits are refused with the failure line, never truncated to a small block.
TEST(Memory, RequestsBeyond32BitsAreRefused) {
  MemoryFaultCapture capture;
  EXPECT_EQ(ZORMalloc(kTooLarge), nullptr);
  EXPECT_TRUE(capture.Logged("Failed to allocate 4294967296 bytes of memory"));
  EXPECT_EQ(ZORMallocWithTracking(kTooLarge, "Test/huge", __FILE__, __LINE__), nullptr);
  EXPECT_EQ(ZORAlignedMalloc(UINT32_MAX - 8, 64), nullptr);  // fits alone, not with the padding
  EXPECT_EQ(ZORAlignedMallocWithTracking(kTooLarge, 16, "Test/huge", __FILE__, __LINE__), nullptr);
  EXPECT_EQ(ZORAlignedMalloc(16, size_t{1} << 40), nullptr);  // the alignment alone is too large
  EXPECT_EQ(capture.Lines().size(), 5u);
  EXPECT_EQ(capture.Breaks(), 0);
}

struct AlignmentCase {
  size_t requested;
  size_t guaranteed;  // alignments below the 8-byte back-pointer are raised to 8
};

TEST(Memory, AlignedBlocksAreAlignedAndPointBackAtTheirBlock) {
  const AlignmentCase cases[] = {{0, 8}, {1, 8},   {2, 8},   {4, 8},
                                 {8, 8}, {16, 16}, {64, 64}, {4096, 4096}};
  for (const AlignmentCase& c : cases) {
    const uint64_t before = ZORMallocUsage();
    void* block = ZORAlignedMalloc(100, c.requested);
    ASSERT_NE(block, nullptr) << c.requested;
    const auto address = reinterpret_cast<uintptr_t>(block);
    EXPECT_EQ(address % c.guaranteed, 0u) << c.requested;
    uintptr_t underlying;  // the full 8-byte pointer in front of the block
    std::memcpy(&underlying, static_cast<uint8_t*>(block) - 8, sizeof underlying);
    EXPECT_LE(underlying + 8, address);
    EXPECT_LT(address - underlying, c.guaranteed + 8);
    EXPECT_GE(ZORMSize(reinterpret_cast<void*>(underlying)) - (address - underlying), 100u);
    std::memset(block, 0x5A, 100);
    ZORAlignedFree(block);
    EXPECT_EQ(ZORMallocUsage(), before) << c.requested;
  }
}

TEST(Memory, BadAlignmentAssertsAndStillGivesAUsableBlock) {
  static std::string s_message;
  ZorAssertReportHook previous = ZorAssertSetReportHook([](int32_t, const char* message) {
    s_message = message;
    return ZOR_ASSERT_CONTINUE;
  });
  void* block = ZORAlignedMalloc(40, 12);
  ZorAssertSetReportHook(previous);
  EXPECT_NE(s_message.find("IS_2_POW_N( alignment )"), std::string::npos) << s_message;
  ASSERT_NE(block, nullptr);
  std::memset(block, 1, 40);
  ZORAlignedFree(block);
}

struct ReallocCase {
  size_t from, to;
};

TEST(Memory, ReallocCopiesTheCommonBytes) {
  const ReallocCase cases[] = {{100, 50}, {50, 1000}, {1000, 1000}, {64, 0}, {1, 1 << 20}};
  for (const ReallocCase& c : cases) {
    const uint64_t before = ZORMallocUsage();
    void* block = ZORMalloc(c.from);
    FillPattern(block, c.from);
    block = ZORRealloc(block, c.to);
    ASSERT_NE(block, nullptr);
    EXPECT_TRUE(HasPattern(block, std::min(c.from, c.to))) << c.from << " -> " << c.to;
    EXPECT_EQ(ZORMSize(block), c.to);
    EXPECT_EQ(ZORMallocUsage(), before + c.to) << c.from << " -> " << c.to;
    ZORFree(block);

    void* aligned = ZORAlignedMalloc(c.from, 64);
    FillPattern(aligned, c.from);
    aligned = ZORAlignedRealloc(aligned, c.to, 64);
    ASSERT_NE(aligned, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(aligned) % 64, 0u);
    EXPECT_TRUE(HasPattern(aligned, std::min(c.from, c.to))) << c.from << " -> " << c.to;
    ZORAlignedFree(aligned);
    EXPECT_EQ(ZORMallocUsage(), before);
  }
}

TEST(Memory, FailedReallocKeepsTheOldBlock) {
  MemoryFaultCapture capture;
  for (bool tracked : {false, true}) {
    void* block = ZORMalloc(32);
    FillPattern(block, 32);
    void* result =
        tracked ? ZORReallocWithTracking(block, kTooLarge, "Test/realloc", __FILE__, __LINE__)
                : ZORRealloc(block, kTooLarge);
    EXPECT_EQ(result, nullptr);
    EXPECT_TRUE(HasPattern(block, 32));
    ZORFree(block);
  }
  EXPECT_EQ(capture.Lines().size(), 2u);
}

TEST(Memory, ReallocOfNullAllocates) {
  void* block = ZORRealloc(nullptr, 10);
  ASSERT_NE(block, nullptr);
  EXPECT_GE(ZORMSize(block), 10u);
  ZORFree(block);
  void* aligned = ZORAlignedRealloc(nullptr, 10, 32);
  ASSERT_NE(aligned, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(aligned) % 32, 0u);
  ZORAlignedFree(aligned);
}

// wchar_t is 4 bytes here: the copy holds every character and the terminator.
TEST(Memory, StringCopies) {
  const wchar_t* wide = L"wide \u00E9\U0001F600 text";
  char* narrow = ZORStrDup("narrow");
  wchar_t* wideCopy = ZORWStrDup(wide);
  char* narrowTracked = ZORStrDupWithTracking("tracked", "Test/strings", __FILE__, __LINE__);
  wchar_t* wideTracked = ZORWStrDupWithTracking(wide, "Test/strings", __FILE__, __LINE__);
  EXPECT_STREQ(narrow, "narrow");
  EXPECT_STREQ(narrowTracked, "tracked");
  EXPECT_EQ(std::wcscmp(wideCopy, wide), 0);
  EXPECT_EQ(std::wcscmp(wideTracked, wide), 0);
  EXPECT_GE(ZORMSize(wideCopy), (std::wcslen(wide) + 1) * sizeof(wchar_t));
  EXPECT_GE(ZORMSizeWithTracking(wideTracked), (std::wcslen(wide) + 1) * sizeof(wchar_t));
  ZORFree(narrow);
  ZORFree(wideCopy);
  ZORFreeWithTracking(narrowTracked);
  ZORFreeWithTracking(wideTracked);
}

// With the tracker off the tracking family behaves as the plain one, and counts the same.
TEST(Memory, TrackedAllocationWithTrackingOff) {
  MemoryFaultCapture capture;
  const uint64_t before = ZORMallocUsage();
  void* block = ZORMallocWithTracking(100, "Test/tracked", __FILE__, __LINE__);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(ZORMSizeWithTracking(block), ZORMSize(block));
  EXPECT_GE(ZORMSizeWithTracking(block), 100u);
  FillPattern(block, 100);
  block = ZORReallocWithTracking(block, 4000, "Test/tracked", __FILE__, __LINE__);
  ASSERT_NE(block, nullptr);
  EXPECT_TRUE(HasPattern(block, 100));
  ZORFreeWithTracking(block);

  void* fromNull = ZORReallocWithTracking(nullptr, 8, "Test/tracked", __FILE__, __LINE__);
  ASSERT_NE(fromNull, nullptr);
  ZORFreeWithTracking(fromNull);

  void* aligned = ZORAlignedMallocWithTracking(100, 128, "Test/tracked", __FILE__, __LINE__);
  ASSERT_NE(aligned, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(aligned) % 128, 0u);
  aligned = ZORAlignedReallocWithTracking(aligned, 300, 128, "Test/tracked", __FILE__, __LINE__);
  ASSERT_NE(aligned, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(aligned) % 128, 0u);
  ZORAlignedFreeWithTracking(aligned);

  EXPECT_EQ(ZORMallocUsage(), before);
  EXPECT_TRUE(capture.Lines().empty());
  EXPECT_EQ(capture.Breaks(), 0);
}

TEST(Memory, TrackedCallsFromManyThreads) {
  const uint64_t before = ZORMallocUsage();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 2000; ++i) {
        char* text = ZORStrDupWithTracking("some text", "Test/threads", __FILE__, __LINE__);
        void* block =
            ZORReallocWithTracking(text, 64 + i % 100, "Test/threads", __FILE__, __LINE__);
        ZORFreeWithTracking(block);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(ZORMallocUsage(), before);
}

TEST(Memory, ProcessMemoryInfoSeesResidentMemoryGrow) {
  uint64_t workingSet = 0, pagefile = 0;
  ASSERT_TRUE(ZorGetProcessMemoryInfo(workingSet, pagefile));
  EXPECT_GT(workingSet, 0u);
  EXPECT_GT(pagefile, 0u);
  constexpr size_t kBytes = 64 << 20;
  void* block = ZORMalloc(kBytes);
  ASSERT_NE(block, nullptr);
  std::memset(block, 1, kBytes);
  uint64_t grownWorkingSet = 0, grownPagefile = 0;
  ASSERT_TRUE(ZorGetProcessMemoryInfo(grownWorkingSet, grownPagefile));
  EXPECT_GE(grownWorkingSet, workingSet + kBytes / 2);
  EXPECT_GE(grownPagefile, pagefile + kBytes / 2);
  ZORFree(block);
}

}  // namespace
