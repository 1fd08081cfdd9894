// The resource path helpers: the canonical form, slashes, prefixes, language variants.
#include <gtest/gtest.h>

#include <string>

#include "VellResPath.h"

namespace {

// Checks the resource path helpers on plain strings, mostly from tables. The same table drives the
// wide and the narrow NormalizeResPath, with a flag for each, because the two accept different
// input. The other tests cover slashes, prefixes, absolute paths, extension swaps and language
// variants. The variants depend on a language source set for the whole process, which their
// fixture installs and clears.
struct NormalizeCase {
  const wchar_t* path;
  const wchar_t* wide;  // expected out of the wide form
  bool wideOk;
  bool narrowOk;  // the narrow form: expected out is `wide` when ok, else the input
};

// For "res:/" names are lowered, empty and "." segments dropped, and ".." removes the name before
// it: "a//../b" loses the empty segment, then "a", and leaves "b". Climbing above the root fails.
// The prefix must be lower case and complete. Backslashes are separators only in the wide form.
// For "dynamic:" only the first name is lowered and only the separator after it becomes a slash;
// the rest is kept as written.
const NormalizeCase kNormalizeCases[] = {
    {L"res:/Textures/../Foo//Bar.RED", L"res:/foo/bar.red", true, true},
    {L"res:/./a/.", L"res:/a", true, true},
    {L"res:/", L"res:/", true, true},
    {L"res://", L"res:/", true, true},
    {L"res:\\A\\B", L"res:/a/b", true, false},
    {L"res:/..", L"res:/..", false, false},
    {L"res:/a/../..", L"res:/a/../..", false, false},
    {L"res:/a/..", L"res:/", true, true},
    {L"res:/a..b/c", L"res:/a..b/c", true, true},
    {L"res:/A/B/", L"res:/a/b", true, true},
    {L"res:/a/./b//./", L"res:/a/b", true, true},
    {L"res:/a/b/c/../../D", L"res:/a/d", true, true},
    {L"res:/a//../b", L"res:/b", true, true},
    {L"res:/./..", L"res:/./..", false, false},
    {L"res:/.../.a", L"res:/.../.a", true, true},
    {L"RES:/a", L"RES:/a", false, false},
    {L"res:a", L"res:a", false, false},
    {L"respreview:/A", L"respreview:/A", false, false},
    {L"dynamic:/Foo/Bar\\Baz", L"dynamic:/foo/Bar\\Baz", true, true},
    {L"dynamic:/Foo\\Bar", L"dynamic:/foo/Bar", true, true},
    {L"dynamic:/", L"dynamic:/", true, true},
    {L"dynamic:\\Foo\\Bar", L"dynamic:\\foo/Bar", true, false},
    {L"res:/\u00C4b/C", L"res:/\u00C4b/c", true, true},
};

std::string Narrow(const std::wstring& text) {
  return std::string(text.begin(), text.end());  // the cases above are ASCII where narrowed
}

TEST(ResPath, NormalizeResPathWideAndNarrowFollowTheTable) {
  for (const NormalizeCase& c : kNormalizeCases) {
    // The old text shows that out is replaced on failure too, with the input as it was given.
    std::wstring out = L"stale";
    EXPECT_EQ(NormalizeResPath(c.path, out), c.wideOk) << Narrow(c.path);
    EXPECT_EQ(out, c.wide) << Narrow(c.path);
    const std::wstring input(c.path);
    // The row with a letter outside ASCII is left out, since narrowing character by character
    // would not give UTF-8.
    if (input.find(L'\u00C4') != input.npos) continue;
    std::string narrow = "stale";
    EXPECT_EQ(NormalizeResPath(Narrow(input).c_str(), narrow), c.narrowOk) << Narrow(c.path);
    // The narrow form hands back its input when it refuses, even where the wide form succeeds, as
    // with backslashes after "res:".
    EXPECT_EQ(narrow, c.narrowOk ? Narrow(c.wide) : Narrow(input)) << Narrow(c.path);
  }
}

TEST(ResPath, NormalizeResPathOfNullIsEmptyAndFalse) {
  std::wstring wide = L"stale";
  std::string narrow = "stale";
  // The casts choose the overload, which a bare nullptr would leave ambiguous. Null clears the
  // result, so old text cannot pass for a path.
  EXPECT_FALSE(NormalizeResPath(static_cast<const wchar_t*>(nullptr), wide));
  EXPECT_FALSE(NormalizeResPath(static_cast<const char*>(nullptr), narrow));
  EXPECT_EQ(wide, L"");
  EXPECT_EQ(narrow, "");
}

TEST(ResPath, WideDynamicNameIsLoweredByTheWideRuleResSegmentsOnlyAToZ) {
  std::wstring out;
  EXPECT_TRUE(NormalizeResPath(L"dynamic:/\u00C4Name/\u00C4", out));
  EXPECT_EQ(out, L"dynamic:/\u00E4name/\u00C4");
  std::string narrow;
  EXPECT_TRUE(NormalizeResPath("res:/\xC3\x84X", narrow));  // UTF-8 bytes stay as they are
  EXPECT_EQ(narrow, "res:/\xC3\x84x");
}

TEST(ResPath, NormalizeSlashes) {
  // A run of slashes of either kind becomes one forward slash, even at the start, so a server path
  // loses its double slash.
  const std::pair<const wchar_t*, const wchar_t*> cases[] = {
      {L"a\\\\\\b//c", L"a/b/c"},
      {L"//x", L"/x"},
      {L"\\\\server\\share", L"/server/share"},
      {L"", L""},
      {L"plain", L"plain"}};
  for (const auto& [input, expected] : cases) {
    std::wstring path = input;
    NormalizeSlashes(path);
    EXPECT_EQ(path, expected);
  }
}

TEST(ResPath, GetResProtocol) {
  // The protocol is the text before the colon with its case kept. A drive letter counts as one as
  // well, so callers have to tell "D" from a real prefix themselves.
  const std::pair<const char*, const char*> cases[] = {
      {"res:/a/b", "res"}, {"cache:/ResFiles", "cache"}, {"D:\\x", "D"}, {"Res:x", "Res"}};
  for (const auto& [input, expected] : cases) {
    std::string protocol;
    EXPECT_TRUE(GetResProtocol(input, protocol));
    EXPECT_EQ(protocol, expected);
    std::wstring wide;
    const std::string text(input);
    EXPECT_TRUE(GetResProtocol(std::wstring(text.begin(), text.end()).c_str(), wide));
    EXPECT_EQ(Narrow(wide), expected);
  }
  std::string protocol = "stale";
  EXPECT_FALSE(GetResProtocol("abc", protocol));
  // Without a colon the result is cleared, not left as it was.
  EXPECT_EQ(protocol, "");
}

TEST(ResPath, ConvertRelativeToAbsolutePathRefusesFullPathsOf260Characters) {
  EXPECT_EQ(ConvertRelativeToAbsolutePath(L"/game/a/../b"), L"/game/b");
  // The limit applies to the whole path with its leading slash: 1 + 258 = 259 characters pass, and
  // 1 + 259 = 260 give an empty string.
  const std::wstring fits = L"/" + std::wstring(258, L'x');  // 259 characters
  EXPECT_EQ(ConvertRelativeToAbsolutePath(fits.c_str()), fits);
  const std::wstring tooLong = L"/" + std::wstring(259, L'x');
  EXPECT_EQ(ConvertRelativeToAbsolutePath(tooLong.c_str()), L"");
}

// Clearing the source matters to tests outside this fixture: EnglishBuildsNoVariant counts on none
// being set.
class LocalizedResPath : public ::testing::Test {
 protected:
  static std::wstring German() { return L"DE"; }
  void SetUp() override { VellSetLanguageIdSource(&German); }
  void TearDown() override { VellSetLanguageIdSource(nullptr); }
};

TEST_F(LocalizedResPath, GermanVariantsFollowTheTable) {
  struct Case {
    const wchar_t* path;
    bool built;
    const wchar_t* localized;  // when built
    const wchar_t* pathAfter;
  };
  // The language goes in front of the dot, which is looked for in the whole path, so "ui.new/logo"
  // becomes "ui.DE.new/logo". Without a dot no variant is built. An EN marker is removed from the
  // path itself, which is why the path is checked afterwards, while another language's marker is
  // left alone.
  const Case cases[] = {
      {L"res:/ui/logo.png", true, L"res:/ui/logo.DE.png", L"res:/ui/logo.png"},
      {L"res:/ui/logo.EN.png", false, nullptr, L"res:/ui/logo.png"},
      {L"res:/ui/logo.FR.png", false, nullptr, L"res:/ui/logo.FR.png"},
      {L"res:/ui/logo", false, nullptr, L"res:/ui/logo"},
      {L"res:/ui.new/logo", true, L"res:/ui.DE.new/logo", L"res:/ui.new/logo"},
  };
  for (const Case& c : cases) {
    std::wstring path = c.path;
    std::wstring localized;
    EXPECT_EQ(MakeLocalizedResPath(path, localized), c.built) << Narrow(c.path);
    // The other rows hold a null pointer here, which must not be compared.
    if (c.built) {
      EXPECT_EQ(localized, c.localized);
    }
    EXPECT_EQ(path, c.pathAfter);
  }
}

TEST(ResPath, EnglishBuildsNoVariant) {
  std::wstring path = L"res:/ui/logo.png";
  std::wstring localized;
  EXPECT_FALSE(MakeLocalizedResPath(path, localized));
  EXPECT_EQ(path, L"res:/ui/logo.png");
}

// Only an extension at the very end is swapped, and only in lower case. Anything else comes back
// unchanged, including a path that already has the wanted extension.
TEST(ResPath, SwapRedAndBlack) {
  EXPECT_EQ(SwapRedToBlack(L"res:/a/b.red"), L"res:/a/b.black");
  EXPECT_EQ(SwapRedToBlack(L"res:/a/b.RED"), L"res:/a/b.RED");
  EXPECT_EQ(SwapRedToBlack(L"res:/a.red/b"), L"res:/a.red/b");
  EXPECT_EQ(SwapBlackToRed(L"res:/a/b.black"), L"res:/a/b.red");
  EXPECT_EQ(SwapBlackToRed(L"res:/a/b.red"), L"res:/a/b.red");
}

}  // namespace
