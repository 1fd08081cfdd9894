// Search-path expansion: the standard keys, references, separators, case, '.'-anchoring and
// cycles.
#include <gtest/gtest.h>

#include "streams/VellSearchPaths.h"

namespace {

using Directories = std::vector<std::wstring>;

// Expands a stored table the way the tests below need it. The fixed working directory makes
// results for elements that start with a dot predictable, and the keys found on a cycle are handed
// over only to callers that ask for them.
VellExpandedSearchPaths Expand(const VellStoredSearchPaths& stored, std::string* cycles = nullptr,
                               const std::wstring& workingDirectory = L"/work") {
  std::string cycleKeys;
  VellExpandedSearchPaths expanded = VellExpandSearchPaths(stored, workingDirectory, cycleKeys);
  if (cycles) *cycles = cycleKeys;
  return expanded;
}

TEST(SearchPaths, StandardKeysOfAnExecutableExpandToTheGoldenTable) {
  VellStoredSearchPaths stored;
  VellAddStdAppPaths(stored, L"/opt/App/bin/host");
  // All directories follow from the executable's path: its own directory is "bin" and the one
  // above is the root. "app" keeps a trailing slash and "root" does not, and "settings" shares the
  // directory of "cache".
  const VellExpandedSearchPaths expected = {
      {"app", {L"/opt/App/"}},           {"bin", {L"/opt/App/bin"}},
      {"cache", {L"/opt/App/cache"}},    {"lib", {L"/opt/App/lib", L"/opt/App/stdlib"}},
      {"macro", {L"/opt/App/macros"}},   {"res", {L"/opt/App/res"}},
      {"root", {L"/opt/App"}},           {"script", {L"/opt/App/script"}},
      {"settings", {L"/opt/App/cache"}},
  };
  EXPECT_EQ(Expand(stored), expected);
  // The stored value keeps its references, and they are resolved only on expansion. The stdlib
  // directory is a second element of "lib", not a key of its own.
  EXPECT_EQ(stored.at("lib"), L"app:lib;app:stdlib");
  EXPECT_EQ(stored.count("stdlib"), 0u);
}

TEST(SearchPaths, StandardKeysKeepWhatIsSetEvenEmpty) {
  // A key that is present counts as set, even when empty. "lib" is stored as a reference to "app",
  // so it follows the preset /game and not the executable.
  VellStoredSearchPaths stored = {{"res", L""}, {"app", L"/game"}};
  VellAddStdAppPaths(stored, L"/opt/App/bin/host");
  EXPECT_EQ(stored.at("res"), L"");
  EXPECT_EQ(Expand(stored).at("lib"), (Directories{L"/game/lib", L"/game/stdlib"}));
}

TEST(SearchPaths, ValuesExpandAsTheTableSays) {
  struct Case {
    VellStoredSearchPaths stored;
    const char* key;
    Directories expected;
  };
  // "aa" goes through "bb" and "cc" to /z and collects /y and /x on the way back. An unknown key
  // drops only its own element. Empty elements vanish in the middle and at the end but count at
  // the start. One letter before the colon is a drive, not a reference. Joining adds a slash only
  // where none is present. Keys are lowered, and one already in lower case wins over "Res".
  const Case cases[] = {
      // A reference to a key set later (in map order) resolves: every change rebuilds all.
      {{{"mods", L"app:mods"}, {"app", L"/Game"}}, "mods", {L"/Game/mods"}},
      {{{"aa", L"bb:/x"}, {"bb", L"cc:/y"}, {"cc", L"/z"}}, "aa", {L"/z/y/x"}},
      {{{"k", L"nokey:/x;/y"}}, "k", {L"/y"}},
      {{{"k", L"a;;b"}}, "k", {L"a", L"b"}},
      {{{"k", L"a;b;"}}, "k", {L"a", L"b"}},
      {{{"k", L";a"}}, "k", {L"", L"a"}},
      {{{"k", L""}}, "k", {L""}},
      {{{"k", L"C:/data"}}, "k", {L"C:/data"}},
      {{{"k", L"ab:/data"}}, "k", {}},
      {{{"k", L"./data;.hidden"}}, "k", {L"/work/./data", L"/work/.hidden"}},
      {{{"k", L"rr:"}, {"rr", L"/base/"}}, "k", {L"/base/"}},
      {{{"k", L"rr:sub"}, {"rr", L"/base/"}}, "k", {L"/base/sub"}},
      {{{"k", L"rr:sub"}, {"rr", L"/base"}}, "k", {L"/base/sub"}},
      {{{"k", L"x:/sub"}}, "k", {L"x:/sub"}},
      {{{"k", L"rr:/sub"}, {"rr", L""}}, "k", {L"/sub"}},
      {{{"Res", L"/upper"}}, "res", {L"/upper"}},
      {{{"Res", L"/upper"}, {"res", L"/lower"}}, "res", {L"/lower"}},
  };
  for (const Case& c : cases) {
    std::string cycles;
    const VellExpandedSearchPaths expanded = Expand(c.stored, &cycles);
    // The key has to exist even when its list is empty, as for "ab:/data"; at() would throw
    // otherwise.
    ASSERT_TRUE(expanded.count(c.key)) << c.key;
    EXPECT_EQ(expanded.at(c.key), c.expected) << c.key;
    EXPECT_EQ(cycles, "");
  }
}

TEST(SearchPaths, KeysOnACycleAreEmptiedOthersExpandAsSpecified) {
  // "aa" and "bb" refer to each other and "self" to itself, so all three lose everything, even
  // plain elements such as /plain and /kept. "user" only points into the cycle: that element
  // yields nothing, but /own stays and the key is not reported.
  const VellStoredSearchPaths stored = {
      {"aa", L"bb:/x;/plain"}, {"bb", L"aa:/y"},   {"self", L"self:/again;/kept"},
      {"user", L"aa:/z;/own"}, {"free", L"/free"}, {"uses", L"free:/sub"}};
  std::string cycles;
  const VellExpandedSearchPaths expanded = Expand(stored, &cycles);
  EXPECT_EQ(cycles, "aa, bb, self");
  EXPECT_EQ(expanded.at("aa"), Directories{});
  EXPECT_EQ(expanded.at("bb"), Directories{});
  EXPECT_EQ(expanded.at("self"), Directories{});
  EXPECT_EQ(expanded.at("user"), Directories{L"/own"});
  EXPECT_EQ(expanded.at("uses"), Directories{L"/free/sub"});
}

TEST(SearchPaths, ReferencesAreElementsWithTwoCharactersBeforeTheColon) {
  std::wstring_view name, rest;
  // One character before the colon is taken for a drive and none is no name, so both stay plain
  // paths.
  EXPECT_FALSE(VellSplitSearchPathReference(L"C:/x", name, rest));
  EXPECT_FALSE(VellSplitSearchPathReference(L":x", name, rest));
  EXPECT_FALSE(VellSplitSearchPathReference(L"plain", name, rest));
  ASSERT_TRUE(VellSplitSearchPathReference(L"app:res", name, rest));
  EXPECT_EQ(name, L"app");
  EXPECT_EQ(rest, L"res");
  EXPECT_EQ(VellSearchPathKeyOf(L"ReS\u00C4"), "res\xC3\x84");
}

}  // namespace
