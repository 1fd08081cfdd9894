// The link hash table: its walk order, removal under the cursor, growth and node reuse.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "net/LinkHash.h"

namespace {

// Entries are added, removed and walked through the table's built-in cursor, which getFirst sets
// and getNext moves until it returns null. The cursor belongs to the table, so a walk changes its
// state and two walks of one table cannot be interleaved. The tests fix the newest-first order,
// which does not depend on the buckets, and what removal does to the cursor.
std::vector<uint64_t> WalkKeys(Zor::LinkHash<int>& table) {
  std::vector<uint64_t> keys;
  for (int* v = table.getFirst(); v; v = table.getNext()) keys.push_back(table.getCurrentKey());
  return keys;
}

TEST(LinkHash, WalksNewestFirstAndResizeKeepsTheOrder) {
  Zor::LinkHash<int> table;
  for (uint64_t k = 1; k <= 20; ++k) *table.add(k * 7) = static_cast<int>(k);
  std::vector<uint64_t> expected;
  for (uint64_t k = 20; k >= 1; --k) expected.push_back(k * 7);
  EXPECT_EQ(WalkKeys(table), expected);
  table.resize(5);
  EXPECT_EQ(WalkKeys(table), expected);
  for (uint64_t k = 1; k <= 20; ++k) EXPECT_EQ(*table.get(k * 7), static_cast<int>(k));
}

TEST(LinkHash, GrowsPastThreeQuartersOfItsBuckets) {
  struct Case {
    uint32_t entries;
    uint32_t buckets;
  };
  // The bucket count doubles when an add would take the entries above three quarters: 3 of 4 still
  // fit, the fourth gives 8, the seventh 16 and the thirteenth 32.
  const Case cases[] = {{3, 4}, {4, 8}, {6, 8}, {7, 16}, {12, 16}, {13, 32}};
  for (const Case& c : cases) {
    Zor::LinkHash<int> table;
    for (uint32_t k = 0; k < c.entries; ++k) table.add(k);
    EXPECT_EQ(table.bucketCount(), c.buckets) << c.entries;
    EXPECT_EQ(table.count(), c.entries);
  }
}

TEST(LinkHash, RemovingUnderTheCursorNeitherSkipsNorRepeats) {
  for (uint64_t victim = 1; victim <= 5; ++victim) {
    Zor::LinkHash<int> table;
    for (uint64_t k = 1; k <= 5; ++k) table.add(k);  // walk: 5 4 3 2 1
    std::vector<uint64_t> seen;
    for (int* v = table.getFirst(); v; v = table.getNext()) {
      seen.push_back(table.getCurrentKey());
      if (table.getCurrentKey() == victim) {
        // The entry under the cursor is removed in mid-walk, and the next getNext must still go on
        // to its neighbour: with 3 removed, the walk continues at 2.
        EXPECT_TRUE(table.remove(victim));
      }
    }
    EXPECT_EQ(seen, (std::vector<uint64_t>{5, 4, 3, 2, 1})) << victim;
    EXPECT_EQ(table.count(), 4u);
    EXPECT_EQ(table.get(victim), nullptr);
  }
}

TEST(LinkHash, RemovingTheHeadUnderTheCursorRestartsAtTheNewHead) {
  Zor::LinkHash<int> table;
  for (uint64_t k = 1; k <= 3; ++k) table.add(k);
  table.getFirst();
  EXPECT_EQ(table.getCurrentKey(), 3u);
  // No earlier entry is left to hold the cursor, so there is no current one until getNext moves to
  // the new head.
  table.remove(3);
  EXPECT_EQ(table.getCurrent(), nullptr);
  table.getNext();
  EXPECT_EQ(table.getCurrentKey(), 2u);
}

TEST(LinkHash, KeptNodesAreReusedAndOthersFreed) {
  Zor::LinkHash<int> keep(true);
  std::vector<int*> first;
  for (uint64_t k = 0; k < 3; ++k) first.push_back(keep.add(k));
  for (uint64_t k = 0; k < 3; ++k) keep.remove(k);
  std::vector<int*> again;
  for (uint64_t k = 10; k < 13; ++k) again.push_back(keep.add(k));
  // The nodes may be handed out again in another order, so only the sets of addresses are
  // compared.
  std::sort(first.begin(), first.end());
  std::sort(again.begin(), again.end());
  EXPECT_EQ(first, again);
  for (int* v : again) EXPECT_EQ(*v, 0);  // a reused node starts from a fresh value
}

TEST(LinkHash, EmptyTablesAndAbsentKeys) {
  Zor::LinkHash<int*> table(false);
  EXPECT_EQ(table.get(1), nullptr);
  EXPECT_EQ(table.getItem(1), nullptr);
  EXPECT_EQ(table.getFirst(), nullptr);
  // Without a current entry the key reads as 0, which is also a valid key, so getCurrent is what
  // tells them apart.
  EXPECT_EQ(table.getCurrentKey(), 0u);
  int value = 4;
  table.addItem(&value, 1);
  EXPECT_FALSE(table.remove(2));
  EXPECT_EQ(table.count(), 1u);
  EXPECT_EQ(table.getItem(1), &value);
  table.clear();
  EXPECT_EQ(table.count(), 0u);
  EXPECT_EQ(table.getFirst(), nullptr);
  // Keys differing by the bucket count share a bucket, each still found.
  table.addItem(&value, 4);
  table.addItem(nullptr, 8);
  EXPECT_EQ(table.getItem(4), &value);
  // getItem would give null for this entry and for an absent one alike; the result of remove shows
  // that it was stored.
  EXPECT_TRUE(table.remove(8));
  EXPECT_EQ(table.getItem(4), &value);
}

}  // namespace
