// The record pool: growth by blocks, reuse through the free list, compaction.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>
#include <vector>

#include "CachedAllocator.h"
#include "ZORMemory.h"

namespace {

struct Record {
  double value;
  char text[40];
};

TEST(CachedAllocator, GrowsByWholeBlocksAndReusesFreedRecords) {
  CachedAllocator<Record> pool("cached Test/Record", 4);
  EXPECT_EQ(pool.BlockCount(), 0u);
  std::vector<Record*> records;
  for (int i = 0; i < 9; ++i) records.push_back(pool.Allocate());
  EXPECT_EQ(pool.BlockCount(), 3u);
  EXPECT_EQ(pool.Capacity(), 12u);
  EXPECT_EQ(pool.InUse(), 9u);
  EXPECT_EQ(std::set<Record*>(records.begin(), records.end()).size(), 9u);
  for (Record* record : records) {
    EXPECT_EQ(reinterpret_cast<uintptr_t>(record) % alignof(Record), 0u);
    record->value = 1.5;  // every record is usable storage of its own
  }
  Record* freed = records[4];
  pool.Free(freed);
  EXPECT_EQ(pool.InUse(), 8u);
  EXPECT_EQ(pool.Allocate(), freed);  // last freed, first taken
  EXPECT_EQ(pool.BlockCount(), 3u);
  for (Record* record : records) pool.Free(record);
  EXPECT_EQ(pool.InUse(), 0u);
  pool.Free(nullptr);
  EXPECT_EQ(pool.InUse(), 0u);
}

// Blocks other than the first go only when all their records are free, and records of kept
// blocks stay available.
TEST(CachedAllocator, CompactFreesEveryEmptyBlockButTheFirst) {
  const uint64_t usageBefore = ZORMallocUsage();
  {
    CachedAllocator<Record> pool("cached Test/Record", 4);
    std::vector<Record*> records;
    for (int i = 0; i < 16; ++i) records.push_back(pool.Allocate());
    ASSERT_EQ(pool.BlockCount(), 4u);
    // Keep one record of the third block (records 8..11), free all else.
    Record* kept = records[9];
    for (Record* record : records) {
      if (record != kept) pool.Free(record);
    }
    EXPECT_TRUE(pool.Compact());
    EXPECT_EQ(pool.BlockCount(), 2u);  // the first and the one still in use
    EXPECT_EQ(pool.InUse(), 1u);
    std::set<Record*> again;
    for (int i = 0; i < 7; ++i) again.insert(pool.Allocate());
    EXPECT_EQ(pool.BlockCount(), 2u);  // the 7 free records of the kept blocks come first
    EXPECT_FALSE(again.count(kept));
    pool.Free(kept);
    for (Record* record : again) pool.Free(record);
    EXPECT_TRUE(pool.Compact());
    EXPECT_EQ(pool.BlockCount(), 1u);
    EXPECT_TRUE(pool.Compact());  // nothing left to give back
    EXPECT_EQ(pool.BlockCount(), 1u);
  }
  EXPECT_EQ(ZORMallocUsage(), usageBefore);
}

TEST(CachedAllocator, ReserveBuildsTheFirstBlock) {
  CachedAllocator<char> pool("cached Test/char", 1000);
  EXPECT_TRUE(pool.Reserve());
  EXPECT_EQ(pool.BlockCount(), 1u);
  EXPECT_EQ(pool.Capacity(), 1000u);
  EXPECT_TRUE(pool.Reserve());
  EXPECT_EQ(pool.BlockCount(), 1u);
}

TEST(CachedAllocator, BlocksThatCannotBeHadGiveNull) {
  CachedAllocator<Record> pool("cached Test/Record", UINT32_MAX);
  EXPECT_EQ(pool.Allocate(), nullptr);
  EXPECT_EQ(pool.InUse(), 0u);
}

TEST(CachedAllocator, SharedByThreads) {
  CachedAllocator<Record> pool("cached Test/Record", 64);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      std::vector<Record*> mine;
      for (int round = 0; round < 50; ++round) {
        for (int i = 0; i < 40; ++i) mine.push_back(pool.Allocate());
        for (Record* record : mine) pool.Free(record);
        mine.clear();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(pool.InUse(), 0u);
  EXPECT_TRUE(pool.Compact());
  EXPECT_EQ(pool.BlockCount(), 1u);
}

}  // namespace
