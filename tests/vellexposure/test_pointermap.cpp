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
