// The address-keyed map of the graph walks against std::map under inserts and erases (erasing
// shifts later entries back: every key must still be found afterwards).
#include <gtest/gtest.h>

#include <cstdint>
#include <map>

#include "VellPointerMap.h"

TEST(PointerMap, AgreesWithAnOrderedMapUnderChange) {
  VellPointerMap<int> map("test");
  std::map<const void*, int> model;
  uint32_t seed = 777;
  auto next = [&] { return seed = seed * 1103515245u + 12345u; };
  for (int step = 0; step < 50000; ++step) {
    const void* key = reinterpret_cast<const void*>(static_cast<uintptr_t>(next() % 3000 + 1) * 16);
    if (next() % 3 == 0) {
      map.Erase(key);
      model.erase(key);
    } else {
      const bool added = model.emplace(key, step).second;
      EXPECT_EQ(map.Insert(key, step), added);
    }
  }
  ASSERT_EQ(map.size(), model.size());
  for (const auto& [key, value] : model) {
    ASSERT_NE(map.Find(key), nullptr);
    EXPECT_EQ(*map.Find(key), value);
  }
  size_t visited = 0;
  map.ForEach([&](const void* key, int value) {
    ++visited;
    EXPECT_EQ(model.at(key), value);
  });
  EXPECT_EQ(visited, model.size());
  map.Clear();
  EXPECT_TRUE(map.empty());
  EXPECT_EQ(map.Find(model.begin()->first), nullptr);
}

TEST(PointerMap, ResetEmptiesTheMapForTheNextRun) {
  VellPointerMap<VellNoValue> set("test");
  auto key = [](uintptr_t i) { return reinterpret_cast<const void*>((i + 1) * 8); };
  for (uintptr_t round = 0; round < 3; ++round) {
    for (uintptr_t i = 0; i < 1000; ++i) EXPECT_TRUE(set.Insert(key(i + round)));
    EXPECT_FALSE(set.Insert(key(round)));
    set.Reset();
    EXPECT_TRUE(set.empty());
    EXPECT_EQ(set.Find(key(round)), nullptr);
  }
  EXPECT_TRUE(set.Insert(key(0)));  // and after a sparse run's block was freed
  set.Reset();
  EXPECT_TRUE(set.Insert(key(0)));
}

// Room made at any size keeps every entry, and the room asked for is taken without growing.
TEST(PointerMap, ReserveKeepsTheEntriesAndMakesTheRoomAskedFor) {
  auto key = [](uintptr_t i) { return reinterpret_cast<const void*>((i + 1) * 16); };
  for (const size_t before : {size_t{0}, size_t{1}, size_t{40}, size_t{1000}}) {
    for (const size_t room : {size_t{0}, size_t{10}, size_t{33}, size_t{5000}}) {
      SCOPED_TRACE(testing::Message() << before << " entries, room for " << room);
      VellPointerMap<uintptr_t> map("test");
      map.Prefetch(key(0));  // a hint on an empty map reads nothing
      for (uintptr_t i = 0; i < before; ++i) ASSERT_TRUE(map.Insert(key(i), i));
      map.Reserve(room);
      map.Prefetch(key(0));
      ASSERT_EQ(map.size(), before);
      for (uintptr_t i = 0; i < before; ++i) ASSERT_EQ(*map.Find(key(i)), i);
      const size_t total = before > room ? before : room;
      for (uintptr_t i = before; i < total; ++i) ASSERT_TRUE(map.Insert(key(i), i));
      for (uintptr_t i = 0; i < total; ++i) ASSERT_EQ(*map.Find(key(i)), i);
      EXPECT_EQ(map.Find(key(total)), nullptr);
    }
  }
}
