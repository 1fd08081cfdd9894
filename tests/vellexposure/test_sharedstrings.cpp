// The shared-string pool: one copy per text, text compared on a hash hit.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "VellSharedString.h"
#include "ZorHash.h"

namespace {

// Checks that the pool gives equal texts one shared address and different texts different ones,
// for narrow and wide strings, through the handle type and from several threads. Sharing is seen
// by comparing pointers, not contents. The statistics cover the whole process, so tests compare
// them with a reading taken first. This helper hashes a text with its end zero and serves only to
// search for a colliding pair.
uint32_t TextHash(const std::string& text) {
  return ZorHashFNV1(text.c_str(), static_cast<uint32_t>(text.size() + 1));
}

TEST(SharedStrings, EqualTextsShareOneCopy) {
  size_t count0, bytes0, wideCount0, wideBytes0;
  VellGetSharedStringStatistics(&count0, &bytes0, &wideCount0, &wideBytes0);
  std::string a = "sharedstring-test-alpha";
  // A second string object with the same text, so that sharing has to come from the contents.
  std::string b = a;
  const char* pa = VellAllocateSharedStringFromPool(a.c_str());
  const char* pb = VellAllocateSharedStringFromPool(b.c_str());
  EXPECT_EQ(pa, pb);
  EXPECT_NE(pa, a.c_str());
  EXPECT_STREQ(pa, "sharedstring-test-alpha");

  size_t count1, bytes1, wideCount1, wideBytes1;
  VellGetSharedStringStatistics(&count1, &bytes1, &wideCount1, &wideBytes1);
  EXPECT_EQ(count1, count0 + 1);
  // 23 characters and the end zero make 24 bytes, counted once for two requests.
  EXPECT_EQ(bytes1, bytes0 + a.size() + 1);

  const wchar_t* wa = VellAllocateSharedStringFromPool(L"wide-alpha");
  // The temporary string is gone after this statement, so the pool must not keep its address.
  EXPECT_EQ(wa, VellAllocateSharedStringFromPool(std::wstring(L"wide-alpha").c_str()));
  VellGetSharedStringStatistics(&count1, &bytes1, &wideCount1, &wideBytes1);
  EXPECT_EQ(wideCount1, wideCount0 + 1);
  EXPECT_EQ(wideBytes1, wideBytes0 + 11 * sizeof(wchar_t));
}

TEST(SharedStrings, EmptyTextsNeedNoPool) {
  size_t count0, bytes0, wideCount0, wideBytes0;
  VellGetSharedStringStatistics(&count0, &bytes0, &wideCount0, &wideBytes0);
  const char* empty = VellAllocateSharedStringFromPool("");
  EXPECT_STREQ(empty, "");
  // The cast picks the narrow overload; null counts as an empty text.
  EXPECT_EQ(VellAllocateSharedStringFromPool(static_cast<const char*>(nullptr)), empty);
  EXPECT_STREQ(VellAllocateSharedStringFromPool(L""), L"");
  size_t count1, bytes1, wideCount1, wideBytes1;
  VellGetSharedStringStatistics(&count1, &bytes1, &wideCount1, &wideBytes1);
  EXPECT_EQ(count1, count0);
  EXPECT_EQ(bytes1, bytes0);
  EXPECT_EQ(wideCount1, wideCount0);

  VellSharedStringT<char> none;
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(none.size(), 0u);
  EXPECT_TRUE(none == VellSharedStringT<char>(""));
}

TEST(SharedStrings, TextsWithTheSameHashStayApart) {
  // Find two short texts whose FNV-1 hashes collide.
  std::unordered_map<uint32_t, std::string> seen;
  std::string first, second;
  for (uint32_t i = 0; first.empty(); ++i) {
    std::string text = std::to_string(i);
    text.insert(0, 1, 'c');
    // emplace keeps the earlier text when the hash is already there, so it->second and text are
    // then two different texts with one hash.
    auto [it, added] = seen.emplace(TextHash(text), text);
    if (!added) {
      first = it->second;
      second = text;
    }
  }
  ASSERT_EQ(TextHash(first), TextHash(second));
  const char* a = VellAllocateSharedStringFromPool(first.c_str());
  const char* b = VellAllocateSharedStringFromPool(second.c_str());
  EXPECT_NE(a, b);
  EXPECT_EQ(first, a);
  EXPECT_EQ(second, b);
  // Asked again once both are stored, so a hash hit alone cannot decide: the text has to pick the
  // right copy.
  EXPECT_EQ(VellAllocateSharedStringFromPool(first.c_str()), a);
  EXPECT_EQ(VellAllocateSharedStringFromPool(second.c_str()), b);
}

TEST(SharedStrings, HandleIsOnePointerWithItsLength) {
  const VellSharedStringT<char> a(std::string("handle-text"));
  const VellSharedStringT<char> b("handle-text");
  EXPECT_TRUE(a == b);
  EXPECT_EQ(a.c_str(), b.c_str());
  EXPECT_EQ(a.size(), 11u);
  EXPECT_EQ(a.view(), "handle-text");
  EXPECT_FALSE(a == VellSharedStringT<char>("other"));
}

TEST(SharedStrings, PoolIsSafeAcrossThreads) {
  std::vector<const char*> results(8);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < results.size(); ++t) {
    threads.emplace_back([&results, t] {
      const char* mine = nullptr;
      for (int i = 0; i < 2000; ++i) {
        // The eight threads ask for the same 2000 texts, so they compete to add the same entries.
        VellAllocateSharedStringFromPool(("thread-" + std::to_string(i)).c_str());
        mine = VellAllocateSharedStringFromPool("thread-shared");
      }
      // One slot per thread, read only after the joins.
      results[t] = mine;
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  for (const char* result : results) {
    EXPECT_EQ(result, results[0]);
  }
}

}  // namespace
