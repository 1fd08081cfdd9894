// The tracker's building blocks: the fixed-region name table and the private heap.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "PlatformHeap.h"
#include "ZorHash.h"
#include "ZorMemoryTrackerNameTable.h"

namespace {

// Gives the tests the expected return of Intern: the hash of the text's bytes without the
// terminating null.
uint32_t HashOf(const std::string& text) {
  return ZorHashFNV1(text.data(), static_cast<uint32_t>(text.size()));
}

TEST(MemoryTrackerNameTable, InternsSortedByHashAndFindsTexts) {
  auto table = std::make_unique<ZorMemoryTrackerNameTable>();
  const char* texts[] = {"module", "Owner/member", "ZorStatistics/s_entries", "file.cpp", "é/ü"};
  for (const char* text : texts) EXPECT_EQ(table->Intern(text), HashOf(text));
  EXPECT_EQ(table->Intern("module"), HashOf("module"));  // known: counted, not added
  EXPECT_EQ(table->Intern(nullptr), 0u);
  ASSERT_EQ(table->Count(), 5u);
  // Strictly less, so this shows both the sort order and that no hash is stored twice.
  for (uint32_t i = 1; i < table->Count(); ++i) EXPECT_LT(table->HashAt(i - 1), table->HashAt(i));
  for (const char* text : texts) EXPECT_STREQ(table->Find(HashOf(text)), text);
  EXPECT_EQ(table->Find(HashOf("never interned")), nullptr);
}

// The table is keyed by hash alone, so this needs two different texts that collide. They are
// searched for instead of hard-coded; with a well-spread 32-bit hash, even odds of a collision
// come at roughly 77,000 texts.
TEST(MemoryTrackerNameTable, TextsWithOneHashShareTheFirstEntry) {
  std::unordered_map<uint32_t, std::string> seen;
  std::string first, second;
  for (uint32_t i = 0; second.empty(); ++i) {
    std::string text = "tag/" + std::to_string(i);
    // emplace leaves the map alone when the hash is present, so it->second is still the earlier
    // text.
    auto [it, inserted] = seen.emplace(HashOf(text), text);
    if (!inserted) {
      first = it->second;
      second = text;
    }
  }
  auto table = std::make_unique<ZorMemoryTrackerNameTable>();
  uint32_t hash = table->Intern(first.c_str());
  EXPECT_EQ(table->Intern(second.c_str()), hash);
  EXPECT_EQ(table->Count(), 1u);
  // The second text got the same hash but left no trace: a lookup gives back the first spelling.
  EXPECT_EQ(table->Find(hash), first);
}

TEST(MemoryTrackerNameTable, FullTableReturnsZeroAndKeepsItsNames) {
  auto table = std::make_unique<ZorMemoryTrackerNameTable>();
  // Each name takes an 8-byte index entry and a (length + 12) & ~3 byte record.
  const std::string stem(1000, 'n');
  // The added 4 is the number suffix. A 1004-byte name gives (1004 + 12) & ~3 = 1016, plus 8 for
  // the index entry, so 1024 bytes per name. The suffixes 1000 + i stay four digits wide as long
  // as i is below 9000.
  const size_t perName = 8 + ((stem.size() + 4 + 12) & ~size_t{3});
  const uint32_t fits = static_cast<uint32_t>(ZorMemoryTrackerNameTable::kRegionSize / perName);
  uint32_t interned = 0;
  for (uint32_t i = 0; i < fits + 10; ++i) {
    std::string text = stem + std::to_string(1000 + i);
    if (table->Intern(text.c_str()) != 0) ++interned;
  }
  EXPECT_EQ(interned, table->Count());
  EXPECT_GE(interned, fits - 1);
  EXPECT_LE(interned, fits);
  // "late" also has four characters, so this new name needs as much room as the ones just refused.
  EXPECT_EQ(table->Intern((stem + "late").c_str()), 0u);
  // A name already known is still found when the table is full.
  std::string known = stem + "1000";
  EXPECT_EQ(table->Intern(known.c_str()), HashOf(known));
  EXPECT_EQ(table->Find(HashOf(known)), known);
  EXPECT_EQ(table->Intern(std::string(ZorMemoryTrackerNameTable::kRegionSize, 'x').c_str()), 0u);
}

// Uses EXPECT because gtest's ASSERT macros return without a value and so only compile in void
// functions.
size_t UsedSize(PlatformHeap* heap) {
  size_t bytes = 0;
  EXPECT_TRUE(PlatformHeapUsedSize(heap, &bytes));
  return bytes;
}

TEST(PrivateHeap, CountsBusyBlocksAndReusesFreedOnes) {
  PlatformHeap* heap = PlatformHeapCreate();
  ASSERT_NE(heap, nullptr);
  // Sizes on both sides of 16 and 4096, plus zero and 3 MiB. The heap must report the bytes asked
  // for, not rounded sizes: 3254070 in total.
  const size_t sizes[] = {0, 1, 15, 16, 17, 100, 4096, 4097, 100000, 3 << 20};
  std::vector<void*> blocks;
  size_t total = 0;
  for (size_t size : sizes) {
    void* block = PlatformHeapAlloc(heap, size);
    ASSERT_NE(block, nullptr) << size;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 16, 0u) << size;
    std::memset(block, 0xAB, size);
    blocks.push_back(block);
    total += size;
  }
  EXPECT_EQ(UsedSize(heap), total);
  // Frees the blocks of 0, 15, 17, 4096 and 100000 bytes, which leaves 3254070 - 104128 = 3149942
  // in use.
  for (size_t i = 0; i < blocks.size(); i += 2) {
    PlatformHeapFree(heap, blocks[i]);
    total -= sizes[i];
  }
  EXPECT_EQ(UsedSize(heap), total);
  // A freed block of the same size class comes back first.
  void* again = PlatformHeapAlloc(heap, 17);
  EXPECT_EQ(again, blocks[4]);
  PlatformHeapFree(heap, nullptr);
  // Six blocks are still allocated here: the five at odd indexes and the reused one.
  PlatformHeapDestroy(heap);
  EXPECT_EQ(PlatformHeapAlloc(nullptr, 8), nullptr);
  size_t bytes = 0;
  EXPECT_FALSE(PlatformHeapUsedSize(nullptr, &bytes));
}

TEST(PrivateHeap, ThreadsAllocateAndFreeConcurrently) {
  PlatformHeap* heap = PlatformHeapCreate();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([heap, t] {
      std::vector<void*> mine;
      for (int i = 0; i < 20000; ++i) {
        // Sizes run from 8 to 307. As 7 and 300 share no factor, each thread goes through all 300
        // sizes, shifted by its own number.
        mine.push_back(PlatformHeapAlloc(heap, 8 + (i * 7 + t) % 300));
        if (i % 3 == 0) {
          PlatformHeapFree(heap, mine.back());
          mine.pop_back();
        }
      }
      for (void* block : mine) PlatformHeapFree(heap, block);
    });
  }
  for (auto& thread : threads) thread.join();
  // Read after the joins, so no thread is still changing the count.
  EXPECT_EQ(UsedSize(heap), 0u);
  PlatformHeapDestroy(heap);
}

}  // namespace
