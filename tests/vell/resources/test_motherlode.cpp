// The keyed registry and its cache, with fake cacheable objects: every transition of an entry,
// the budget's edges, eviction by caching order and destructors that call back in.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "resource_test_support.h"
#include "resources/MotherLode.h"

namespace {

// A weakly referencable object that may tell the cache its size; its death is recorded.
class Payload : public ICacheable {
  VELL_CLASS(Payload, ICacheable)

 public:
  bool IsMemoryUsageKnown() override { return known; }
  uint32_t GetMemoryUsage() override { return size; }
  virtual ~Payload() {
    if (deaths) deaths->push_back(name);
    if (onDeath) onDeath();
  }

  std::string name;
  bool known = true;
  uint32_t size = 100;
  std::vector<std::string>* deaths = nullptr;
  std::function<void()> onDeath;
};

// The same without ICacheable: the cache cannot keep it.
class Plain : public IRoot {
  VELL_CLASS(Plain, IRoot)
};

// Takes no weak references at all.
class Unreferencable : public IRoot {
  VELL_CLASS(Unreferencable, IRoot)
};

}  // namespace

VELL_DEFINE_CLASS(Payload, "tests", "Payload", "") {
  c.Interface<ICacheable>();
}
VELL_DEFINE_CLASS(Plain, "tests", "Plain", "") {}
VELL_DEFINE_CLASS(Unreferencable, "tests", "Unreferencable", "") {}

namespace {

using PayloadObject = RootRefLockWR<Payload>;
using PlainObject = RootRefLockWR<Plain>;
using UnreferencableObject = RootRefLock<Unreferencable>;

class MotherLodeTest : public ::testing::Test {
 protected:
  void SetUp() override { cache.Start(); }

  // A payload registered under its name; the test holds the one outside reference.
  PayloadObject* Add(const std::string& name, uint32_t size = 100, bool known = true,
                     int32_t cacheable = 1) {
    PayloadObject* object = VellNew<PayloadObject>();
    object->name = name;
    object->size = size;
    object->known = known;
    object->deaths = &deaths;
    bool inserted = false;
    EXPECT_TRUE(cache.Insert(Key(name), object->GetRoot(), true, &inserted, cacheable));
    EXPECT_TRUE(inserted);
    return object;
  }
  static std::wstring Key(const std::string& name) {
    return std::wstring(name.begin(), name.end());
  }

  struct Stats {
    int32_t cached, live, memUsage;
    bool operator==(const Stats&) const = default;
  };
  Stats GetStats() {
    Stats stats{};
    cache.GetStats(&stats.cached, &stats.live, &stats.memUsage);
    return stats;
  }
  std::vector<std::string> CachedKeys() {
    std::vector<std::string> keys;
    cache.ForEachCachedKey(
        [&](std::wstring_view key) { keys.emplace_back(key.begin(), key.end()); });
    return keys;
  }
  int32_t LookupResult(const std::string& name, IRoot** out) {
    return cache.Lookup(Key(name), IRoot::IID(), reinterpret_cast<void**>(out), 0);
  }

  std::vector<std::string> deaths;  // outlives the cache, whose end releases what it keeps
  RootNoLock<MotherLode> cache;
};

// A singleton is never counted down: it tells its entry from its destructor, when asking it
// for ICacheable would call into parts already gone.
TEST_F(MotherLodeTest, AnUncountedObjectDestructedWhileRegisteredDropsItsEntry) {
  {
    RootNoLockWR<Payload> singleton;
    singleton.name = "singleton";
    singleton.deaths = &deaths;
    ASSERT_TRUE(cache.Insert(L"s", singleton.GetRoot(), true, nullptr, 1));
    EXPECT_EQ(GetStats(), (Stats{0, 1, 0}));
  }
  EXPECT_FALSE(cache.Contains(L"s"));
  EXPECT_EQ(GetStats(), (Stats{0, 0, 0}));
  EXPECT_EQ(deaths, std::vector<std::string>{"singleton"});
}

TEST_F(MotherLodeTest, InsertBeforeStartStoresNothingAndSaysSo) {
  RootNoLock<MotherLode> stopped;
  PayloadObject* object = VellNew<PayloadObject>();
  bool inserted = true;
  EXPECT_TRUE(stopped.Insert(L"k", object->GetRoot(), true, &inserted, 1));
  EXPECT_FALSE(inserted);
  EXPECT_FALSE(stopped.Contains(L"k"));
  object->Unlock();
}

TEST_F(MotherLodeTest, InsertRefusesNullAndObjectsWithoutWeakReferences) {
  EXPECT_FALSE(cache.Insert(L"null", nullptr, true, nullptr, 1));
  UnreferencableObject* object = VellNew<UnreferencableObject>();
  EXPECT_FALSE(cache.Insert(L"u", object, true, nullptr, 1));
  EXPECT_FALSE(cache.Contains(L"u"));
  object->Unlock();
}

// What happens at the last outside release, by the entry's circumstances.
TEST_F(MotherLodeTest, TheLastReleaseCachesPendsOrDropsByTheEntrysCircumstances) {
  struct Case {
    const char* what;
    uint32_t size;
    bool known;
    int32_t cacheable;
    int32_t budget;
    Stats after;
    bool dies;
  } cases[] = {
      {"fits: cached", 100, true, 1, 1000, {1, 0, 100}, false},
      {"size unknown: pending, uncounted", 100, false, 1, 1000, {1, 0, 0}, false},
      {"not cacheable", 100, true, 0, 1000, {0, 0, 0}, true},
      {"cacheable other than 1", 100, true, 2, 1000, {0, 0, 0}, true},
      {"caching off", 100, true, 1, 0, {0, 0, 0}, true},
      {"size 0", 0, true, 1, 1000, {0, 0, 0}, true},
      {"above the budget", 1001, true, 1, 1000, {0, 0, 0}, true},
      {"exactly the budget", 1000, true, 1, 1000, {1, 0, 1000}, false},
      {"negative budget: unsigned, kept", 100, true, 1, -1, {1, 0, 100}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cache.Clear();
    deaths.clear();
    cache.maxMemUsage = c.budget;
    PayloadObject* object = Add("k", c.size, c.known, c.cacheable);
    EXPECT_EQ(GetStats(), (Stats{0, 1, 0}));
    object->Unlock();
    EXPECT_EQ(GetStats(), c.after);
    EXPECT_EQ(cache.Contains(L"k"), !c.dies);
    EXPECT_EQ(deaths.size(), c.dies ? 1u : 0u);
  }
}

TEST_F(MotherLodeTest, AnObjectWithoutICacheableLeavesAtOnce) {
  PlainObject* object = VellNew<PlainObject>();
  ASSERT_TRUE(cache.Insert(L"plain", object->GetRoot(), true, nullptr, 1));
  object->Unlock();
  EXPECT_FALSE(cache.Contains(L"plain"));
  EXPECT_EQ(GetStats(), (Stats{0, 0, 0}));
}

TEST_F(MotherLodeTest, LookupRevivesACachedObjectOnceThenFindsItLive) {
  Add("k", 100)->Unlock();
  ASSERT_EQ(GetStats(), (Stats{1, 0, 100}));
  IRoot* out = nullptr;
  EXPECT_EQ(LookupResult("k", &out), 2);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(GetStats(), (Stats{0, 1, 0}));
  IRoot* again = nullptr;
  EXPECT_EQ(LookupResult("k", &again), 1);
  EXPECT_EQ(again, out);
  again->Unlock();
  out->Unlock();  // cached again
  EXPECT_EQ(GetStats(), (Stats{1, 0, 100}));
  EXPECT_TRUE(deaths.empty());
}

TEST_F(MotherLodeTest, LookupOfAnUnknownKeyOrAMissingInterface) {
  IRoot* out = reinterpret_cast<IRoot*>(1);
  EXPECT_EQ(LookupResult("absent", &out), 1);
  EXPECT_EQ(out, nullptr);
  Add("k")->Unlock();
  void* list = reinterpret_cast<void*>(1);
  EXPECT_EQ(cache.Lookup(L"k", IVellMemStream::IID(), &list, VELLQI_SILENT), 0);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(GetStats(), (Stats{1, 0, 100}));  // unchanged: still cached
}

TEST_F(MotherLodeTest, InsertWithoutReplaceKeepsTheOldObjectWithReplaceReleasesACachedOne) {
  Add("k", 300)->Unlock();
  PayloadObject* second = VellNew<PayloadObject>();
  second->name = "second";
  second->deaths = &deaths;
  bool inserted = true;
  EXPECT_TRUE(cache.Insert(L"k", second->GetRoot(), false, &inserted, 1));
  EXPECT_FALSE(inserted);
  EXPECT_EQ(GetStats(), (Stats{1, 0, 300}));
  EXPECT_TRUE(cache.Insert(L"k", second->GetRoot(), true, &inserted, 1));
  EXPECT_FALSE(inserted);
  EXPECT_EQ(deaths, std::vector<std::string>{"k"});  // the kept old object, released at once
  EXPECT_EQ(GetStats(), (Stats{0, 1, 0}));
  second->Unlock();
  EXPECT_EQ(GetStats(), (Stats{1, 0, 100}));
}

TEST_F(MotherLodeTest, PendingEntriesSettleAtTheTrimAndCachingOffRemovesThem) {
  PayloadObject* object = Add("k", 100, false);
  object->Unlock();  // the cache keeps it: the test may still change it
  ASSERT_EQ(GetStats(), (Stats{1, 0, 0}));
  cache.Trim();
  EXPECT_EQ(GetStats(), (Stats{1, 0, 0}));  // still unknown
  EXPECT_TRUE(CachedKeys().empty());
  object->known = true;
  cache.Trim();
  EXPECT_EQ(GetStats(), (Stats{1, 0, 100}));
  EXPECT_EQ(CachedKeys(), std::vector<std::string>{"k"});

  PayloadObject* other = Add("p", 50, false);
  other->Unlock();
  cache.SetMaxMemUsage(0);                  // trims at once: every kept object goes
  EXPECT_EQ(GetStats(), (Stats{1, 0, 0}));  // the pending one is still unknown
  other->known = true;
  cache.Trim();
  EXPECT_EQ(GetStats(), (Stats{0, 0, 0}));
  EXPECT_EQ(deaths, (std::vector<std::string>{"k", "p"}));
}

TEST_F(MotherLodeTest, EvictionFollowsTheCachingOrderNotTheSizes) {
  cache.maxMemUsage = 1000;
  Add("first", 10)->Unlock();
  Add("second", 500)->Unlock();
  Add("third", 200)->Unlock();
  ASSERT_EQ(CachedKeys(), (std::vector<std::string>{"first", "second", "third"}));
  cache.SetMaxMemUsage(700);  // 710 in use: the oldest alone goes
  EXPECT_EQ(deaths, std::vector<std::string>{"first"});
  EXPECT_EQ(GetStats(), (Stats{2, 0, 700}));
  cache.SetMaxMemUsage(100);
  EXPECT_EQ(deaths, (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_EQ(GetStats(), (Stats{0, 0, 0}));
}

TEST_F(MotherLodeTest, ARevivedEntryReentersAtTheBackWhenReleasedAgain) {
  cache.maxMemUsage = 1000;
  Add("a", 100)->Unlock();
  Add("b", 100)->Unlock();
  IRoot* a = nullptr;
  ASSERT_EQ(LookupResult("a", &a), 2);
  a->Unlock();
  EXPECT_EQ(CachedKeys(), (std::vector<std::string>{"b", "a"}));
}

TEST_F(MotherLodeTest, ANegativeBudgetKeepsNothingPastATrim) {
  cache.maxMemUsage = -5;
  Add("a", 100)->Unlock();
  Add("b", 0x7FFFFF00u)->Unlock();
  EXPECT_EQ(GetStats(), (Stats{2, 0, 0x7FFFFF64}));
  cache.Trim();
  EXPECT_EQ(GetStats(), (Stats{0, 0, 0}));
}

TEST_F(MotherLodeTest, ASizeThatWouldOverflowTheUsageIsRefusedWithAWarning) {
  cache.maxMemUsage = -1;
  Add("big", 0x7FFFFFF0u)->Unlock();
  LogCapture log(ZOR::LOGTYPE_WARN);
  Add("more", 0x20)->Unlock();
  EXPECT_TRUE(log.Contains("MemUsage overflow, mMemUsage=2147483632, size=32"));
  EXPECT_TRUE(log.Contains("key = more"));
  EXPECT_FALSE(cache.Contains(L"more"));
  EXPECT_EQ(GetStats(), (Stats{1, 0, 0x7FFFFFF0}));
}

TEST_F(MotherLodeTest, DestructorsThatCallBackInDuringEvictionAreSafe) {
  cache.maxMemUsage = 1000;
  // "holder" keeps "held" alive; evicting the holder releases the held object, which enters
  // the cache in the middle of the eviction, and deletes a third key from its destructor.
  PayloadObject* held = Add("held", 100);
  Add("victim", 100)->Unlock();
  PayloadObject* holder = Add("holder", 100);
  holder->onDeath = [this, held] {
    held->Unlock();
    cache.Delete(L"victim");
  };
  holder->Unlock();
  ASSERT_EQ(CachedKeys(), (std::vector<std::string>{"victim", "holder"}));
  cache.SetMaxMemUsage(50);
  EXPECT_EQ(GetStats(), (Stats{0, 0, 0}));
  EXPECT_EQ(deaths, (std::vector<std::string>{"victim", "holder", "held"}));
}

TEST_F(MotherLodeTest, ClearAndClearCachedAndDelete) {
  PayloadObject* live = Add("live");
  Add("kept")->Unlock();
  EXPECT_EQ(GetStats(), (Stats{1, 1, 100}));
  cache.ClearCached();
  EXPECT_EQ(GetStats(), (Stats{0, 1, 0}));
  EXPECT_TRUE(cache.Contains(L"live"));
  EXPECT_FALSE(cache.Delete(L"kept"));
  EXPECT_TRUE(cache.Delete(L"live"));
  EXPECT_FALSE(cache.Delete(L"live"));
  live->Unlock();  // no longer registered: it simply dies
  EXPECT_EQ(deaths, (std::vector<std::string>{"kept", "live"}));

  Add("again")->Unlock();
  PayloadObject* other = Add("other");
  cache.Clear();
  EXPECT_EQ(GetStats(), (Stats{0, 0, 0}));
  other->Unlock();
  EXPECT_FALSE(cache.Contains(L"other"));
}

TEST_F(MotherLodeTest, StopClearsAndStopsStoring) {
  Add("k")->Unlock();
  cache.Stop();
  EXPECT_EQ(GetStats(), (Stats{0, 0, 0}));
  PayloadObject* object = VellNew<PayloadObject>();
  EXPECT_TRUE(cache.Insert(L"k", object->GetRoot(), true, nullptr, 1));
  EXPECT_FALSE(cache.Contains(L"k"));
  object->Unlock();
}

TEST_F(MotherLodeTest, VerboseLinesNameTheStepsAndStayQuietOtherwise) {
  LogCapture log;
  Add("quiet")->Unlock();
  EXPECT_FALSE(log.Contains("inserted at"));
  cache.verbose = true;
  cache.maxMemUsage = 0;
  Add("loud")->Unlock();
  EXPECT_TRUE(log.Contains(", inserted at loud"));
  EXPECT_TRUE(log.Contains(" at loud, attempting to cache"));
  EXPECT_TRUE(log.Contains("Caching disabled"));
  IRoot* out = nullptr;
  cache.Lookup(L"nothing", IRoot::IID(), reinterpret_cast<void**>(&out), 0);
  EXPECT_TRUE(log.Contains("Lookup failed for nothing"));
}

}  // namespace

// The key table under a long run of inserts (new keys and replacements) and deletes: every
// key registered by the model is found, no other is, and a listing names each key once.
TEST_F(MotherLodeTest, TheKeyTableAgreesWithAModelUnderInsertsAndDeletes) {
  std::vector<PayloadObject*> held;
  std::set<std::string> model;
  uint32_t seed = 2024;
  auto next = [&] { return seed = seed * 1103515245u + 12345u; };
  for (int step = 0; step < 6000; ++step) {
    const std::string name = "res:/dir/object" + std::to_string(next() % 900) + ".red";
    if (next() % 3 == 0) {
      EXPECT_EQ(cache.Delete(Key(name)), model.erase(name) == 1) << name;
      continue;
    }
    PayloadObject* object = VellNew<PayloadObject>();
    held.push_back(object);
    bool inserted = false;
    EXPECT_TRUE(cache.Insert(Key(name), object->GetRoot(), true, &inserted, 1));
    EXPECT_EQ(inserted, model.insert(name).second) << name;
    EXPECT_EQ(cache.FindObject(Key(name)), object->GetRoot());
  }
  for (int i = 0; i < 900; ++i) {
    const std::string name = "res:/dir/object" + std::to_string(i) + ".red";
    EXPECT_EQ(cache.Contains(Key(name)), model.count(name) == 1) << name;
  }
  std::multiset<std::string> listed;
  cache.ForEachEntry([&](std::wstring_view key, IRoot* object, bool live) {
    listed.emplace(key.begin(), key.end());
    EXPECT_TRUE(object && live);
  });
  EXPECT_EQ(listed, (std::multiset<std::string>(model.begin(), model.end())));
  EXPECT_EQ(cache.EntryCount(), model.size());
  cache.Clear();
  for (PayloadObject* object : held) object->Unlock();
}

// A key of Latin-1 characters is found alike from its wide form and from its bytes, at every
// length the hash splits differently (short tails, whole blocks, an overlapping last block);
// a key differing in its last character is not.
TEST_F(MotherLodeTest, LatinOneKeysAreFoundFromBothFormsAtEveryLength) {
  for (size_t length = 0; length <= 40; ++length) {
    std::string bytes;
    for (size_t i = 0; i < length; ++i)
      bytes += static_cast<char>(i % 2 ? 'a' + i % 26 : 0xE0 + i % 16);
    std::wstring wide;
    for (const char c : bytes) wide += static_cast<wchar_t>(static_cast<unsigned char>(c));
    PayloadObject* object = VellNew<PayloadObject>();
    ASSERT_TRUE(cache.Insert(wide, object->GetRoot(), true, nullptr, 1));
    for (const bool fromBytes : {false, true}) {
      IRoot* found = nullptr;
      const int32_t result =
          fromBytes ? cache.LookupLatin1(bytes, IRoot::IID(), reinterpret_cast<void**>(&found), 0)
                    : cache.Lookup(wide, IRoot::IID(), reinterpret_cast<void**>(&found), 0);
      EXPECT_EQ(result, 1) << length;
      EXPECT_EQ(found, object->GetRoot()) << length << " bytes " << fromBytes;
      if (found) found->Unlock();
    }
    if (length != 0) {
      std::string other = bytes;
      other.back() ^= 1;
      IRoot* found = nullptr;
      EXPECT_EQ(cache.LookupLatin1(other, IRoot::IID(), reinterpret_cast<void**>(&found), 0), 1);
      EXPECT_EQ(found, nullptr) << length;
    }
    EXPECT_TRUE(cache.Delete(wide));
    object->Unlock();
  }
}

// Keys that differ in one character, at the places a compare splits a key (the first and last
// sixteen, the middle between them, block edges), are told apart at every length from both the
// wide form and the bytes; so are characters that saturate to the same byte (above 255, below
// 0). Each key finds its own object, a key one character short or long finds nothing.
TEST_F(MotherLodeTest, KeysDifferingInOneCharacterAnywhereAreToldApart) {
  const wchar_t kChanges[] = {L'#', 0xFF, 0x100, 0x1F600, static_cast<wchar_t>(-1), 0};
  for (const size_t length : {1, 2, 7, 8, 9, 15, 16, 17, 23, 24, 25, 31, 32, 33, 40, 48, 49, 80}) {
    std::wstring base;
    for (size_t i = 0; i < length; ++i) base += static_cast<wchar_t>(i % 3 ? 'a' + i % 26 : 0xE0);
    std::vector<std::wstring> keys{base};
    for (const size_t at : {size_t(0), length / 2, length - 1, size_t(15), size_t(16),
                            length > 17 ? length - 17 : 0, length > 16 ? length - 16 : 0})
      for (const wchar_t change : kChanges) {
        if (at >= length) continue;
        std::wstring key = base;
        key[at] = change;
        if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
      }
    std::vector<PayloadObject*> objects;
    for (const std::wstring& key : keys) {
      objects.push_back(VellNew<PayloadObject>());
      ASSERT_TRUE(cache.Insert(key, objects.back()->GetRoot(), false, nullptr, 1));
    }
    ASSERT_EQ(cache.EntryCount(), keys.size()) << length;
    for (size_t k = 0; k < keys.size(); ++k) {
      const std::wstring& key = keys[k];
      IRoot* found = nullptr;
      EXPECT_EQ(cache.Lookup(key, IRoot::IID(), reinterpret_cast<void**>(&found), 0), 1);
      EXPECT_EQ(found, objects[k]->GetRoot()) << length << " key " << k;
      if (found) found->Unlock();
      const bool latin1 = std::all_of(key.begin(), key.end(),
                                      [](wchar_t c) { return static_cast<uint32_t>(c) < 256; });
      if (latin1) {
        const std::string bytes(key.begin(), key.end());
        found = nullptr;
        EXPECT_EQ(cache.LookupLatin1(bytes, IRoot::IID(), reinterpret_cast<void**>(&found), 0), 1);
        EXPECT_EQ(found, objects[k]->GetRoot()) << length << " bytes of key " << k;
        if (found) found->Unlock();
      }
      EXPECT_FALSE(cache.Contains(key.substr(0, length - 1))) << length << " key " << k;
      EXPECT_FALSE(cache.Contains(key + L'a')) << length << " key " << k;
    }
    cache.Clear();
    for (PayloadObject* object : objects) object->Unlock();
  }
}

// A replaced object is what the next hit hands out, from either form of the key.
TEST_F(MotherLodeTest, AHitAnswersTheObjectLastInserted) {
  PayloadObject* first = Add("res:/dir/replaced.red");
  PayloadObject* second = VellNew<PayloadObject>();
  ASSERT_TRUE(cache.Insert(Key("res:/dir/replaced.red"), second->GetRoot(), true, nullptr, 1));
  IRoot* found = nullptr;
  EXPECT_EQ(LookupResult("res:/dir/replaced.red", &found), 1);
  EXPECT_EQ(found, second->GetRoot());
  if (found) found->Unlock();
  found = nullptr;
  EXPECT_EQ(cache.LookupLatin1("res:/dir/replaced.red", IRoot::IID(),
                               reinterpret_cast<void**>(&found), 0),
            1);
  EXPECT_EQ(found, second->GetRoot());
  if (found) found->Unlock();
  EXPECT_EQ(cache.FindObject(Key("res:/dir/replaced.red")), second->GetRoot());
  cache.Clear();
  first->Unlock();
  second->Unlock();
}

// A hit reads the entry's state from its slot: through every change of state (kept by the
// cache, revived, pending, settled, replaced over a kept object), a lookup of either form
// answers as the entry's state says, for a key the slot holds whole and for a longer one, and a
// caller's live answer is offered exactly the live objects.
TEST_F(MotherLodeTest, HitsFollowTheEntrysStateThroughEveryChange) {
  for (const std::string name : {"res:/short.red", "res:/a/much/longer/path/to/a/resource.red"}) {
    PayloadObject* object = Add(name, 100);  // held by the test while live
    IRoot* found = nullptr;
    struct Step {
      const char* what;
      std::function<void()> change;
      bool live;
    };
    const std::vector<Step> steps{
        {"registered", [] {}, true},
        {"kept by the cache", [&] { object->Unlock(); }, false},
        {"revived", [&] { ASSERT_EQ(LookupResult(name, &found), 2); }, true},
        {"pending", [&] { object->known = false; object->Unlock(); }, false},
        {"settled", [&] { object->known = true; cache.Trim(); }, false},
        {"replaced over the kept one", [&] {
           object = VellNew<PayloadObject>();
           ASSERT_TRUE(cache.Insert(Key(name), object->GetRoot(), true, nullptr, 1));
         }, true},
    };
    const auto answerLive = [](void* context, IRoot* root) {
      *static_cast<IRoot**>(context) = root;
      return true;
    };
    for (const Step& step : steps) {
      step.change();
      for (const bool fromBytes : {false, true}) {
        IRoot* offered = nullptr;
        found = nullptr;
        const int32_t result =
            fromBytes ? cache.LookupLatin1(name, IRoot::IID(), reinterpret_cast<void**>(&found),
                                           0, answerLive, &offered)
                      : LookupResult(name, &found);
        EXPECT_EQ(result, step.live ? 1 : 2) << name << ", " << step.what << ", " << fromBytes;
        EXPECT_EQ(offered, fromBytes && step.live ? object->GetRoot() : nullptr) << step.what;
        EXPECT_EQ(found, fromBytes && step.live ? nullptr : object->GetRoot()) << step.what;
        if (found) found->Unlock();  // a revived object goes back to the cache
      }
    }
    cache.Clear();
    object->Unlock();
  }
}
