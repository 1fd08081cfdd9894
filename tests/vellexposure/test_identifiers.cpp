// Class and interface identifiers: hash-only equality and order, interning, parsing.
#include <gtest/gtest.h>

#include <map>
#include <unordered_set>

#include "VellIdentifiers.h"
#include "VellPublishedIdentifiers.h"
#include "VellStringTable.h"
#include "VellTestCapture.h"
#include "ZorHash.h"

namespace {

// Checks class and interface identifiers against hashes worked out independently of them. NameHash
// runs ZorHashFNV1 over a name and its closing zero, so "List" is hashed as five bytes, and the
// tests compare an identifier's GetHash with that result. Identifiers come from literals, from
// InitFromString or from the published accessors, and are then read back as module, name and hash.
// Tests that look at error output open a VellTestCapture before the call they watch. The last test
// drives a VellStringTable of its own, so its count and byte total start from nothing.
uint32_t NameHash(const char* name) {
  return ZorHashFNV1(name, static_cast<uint32_t>(std::strlen(name) + 1));
}

TEST(Identifiers, ModuleTakesNoPartInEqualityOrderOrHash) {
  const Ve::Clsid a("zoo", "Panda");
  const Ve::Clsid b("circus", "Panda");
  EXPECT_TRUE(a == b);
  EXPECT_TRUE(a.IsEqual(b));
  EXPECT_FALSE(a < b);
  EXPECT_FALSE(b < a);
  EXPECT_EQ(std::hash<Ve::Clsid>()(a), std::hash<Ve::Clsid>()(b));
  EXPECT_STREQ(a.GetModule(), "zoo");
  EXPECT_STREQ(b.GetModule(), "circus");

  // Hash and equality both ignore the module, so looking up circus.Panda finds zoo.Panda. A set or
  // map keyed by Clsid therefore cannot hold two classes of the same name from different modules.
  std::unordered_set<Ve::Clsid> set{a};
  EXPECT_EQ(set.count(b), 1u);
}

TEST(Identifiers, HashIsFnv1OfTheNameWithItsZeroAndSignedBytes) {
  EXPECT_EQ(Ve::Clsid("vell", "List").GetHash(), NameHash("List"));
  EXPECT_EQ(Ve::IID("IRoot").GetHash(), NameHash("IRoot"));
  // A byte above 127 enters as a negative value: differs from the unsigned FNV-1.
  const char* name = "Caf\xC3\xA9";
  uint32_t unsignedHash = kZorFnv1OffsetBasis;
  // The loop has no end condition because the closing zero must be hashed before the break: five
  // bytes of text and the zero make six rounds.
  for (const char* p = name;; ++p) {
    // Multiplying before the exclusive or is what makes this FNV-1 and not FNV-1a. The cast keeps
    // 0xC3 as 195; taken as a signed char it would widen to 0xFFFFFFC3 and flip the upper 24 bits
    // as well.
    unsignedHash = (unsignedHash * 16777619u) ^ static_cast<uint8_t>(*p);
    if (*p == '\0') {
      break;
    }
  }
  EXPECT_EQ(Ve::IID(name).GetHash(), NameHash(name));
  EXPECT_NE(Ve::IID(name).GetHash(), unsignedHash);
}

TEST(Identifiers, OrderIsUnsignedHashOrder) {
  std::map<Ve::Clsid, int> byId;
  const char* names[] = {"Alpha", "Beta", "Gamma", "Delta", "Epsilon"};
  for (const char* name : names) {
    byId[Ve::Clsid("m", name)] = 0;
  }
  // Starting at zero lets the first hash pass. A signed comparison inside the map would put hashes
  // from 0x80000000 up ahead of the smaller ones, and this unsigned walk would then see a drop.
  uint32_t previous = 0;
  for (const auto& [id, unused] : byId) {
    EXPECT_GE(id.GetHash(), previous);
    previous = id.GetHash();
  }
  EXPECT_EQ(Ve::IID("Alpha") < Ve::IID("Beta"), NameHash("Alpha") < NameHash("Beta"));
}

TEST(Identifiers, NamesAreInternedOnce) {
  const Ve::Clsid a("zoo", "Tapir");
  const Ve::Clsid b("zoo", "Tapir");
  // These compare the pointers, not the text: equal names must share one address.
  EXPECT_EQ(a.GetName(), b.GetName());
  EXPECT_EQ(a.GetModule(), b.GetModule());
  // An interface identifier and a class identifier of the same text share the stored string too.
  EXPECT_EQ(Ve::IID("Tapir").GetName(), a.GetName());
}

TEST(Identifiers, EmptyIdentifiers) {
  const Ve::Clsid empty;
  EXPECT_FALSE(empty);
  EXPECT_EQ(empty.GetHash(), 0u);
  EXPECT_STREQ(empty.GetName(), "");
  EXPECT_STREQ(empty.GetModule(), "");
  EXPECT_TRUE(empty == Ve::Clsid());
  EXPECT_FALSE(Ve::IID());
  EXPECT_TRUE(Ve::Clsid("zoo", "Okapi"));

  // The empty text is interned too: one byte, the hash of a single zero byte.
  const char zero = '\0';
  const Ve::IID emptyName("");
  EXPECT_EQ(emptyName.GetHash(), ZorHashFNV1(&zero, 1));
  EXPECT_TRUE(emptyName);
}

TEST(Identifiers, InitFromStringSplitsAtTheFirstDot) {
  VellTestCapture capture;
  Ve::Clsid id;
  ASSERT_TRUE(id.InitFromString("vell.List"));
  EXPECT_STREQ(id.GetModule(), "vell");
  EXPECT_STREQ(id.GetName(), "List");
  EXPECT_TRUE(id == Ve::Clsid("other", "List"));

  // The same id is parsed into again, so each success must replace both parts. Only the first dot
  // splits; the later one stays in the name.
  ASSERT_TRUE(id.InitFromString("pkg.sub.Class"));
  EXPECT_STREQ(id.GetModule(), "pkg");
  EXPECT_STREQ(id.GetName(), "sub.Class");

  // A leading dot is accepted and gives an empty module.
  ASSERT_TRUE(id.InitFromString(".Leading"));
  EXPECT_STREQ(id.GetModule(), "");
  EXPECT_STREQ(id.GetName(), "Leading");
  EXPECT_TRUE(capture.Logged(ZOR::LOGTYPE_ERR).empty());
}

TEST(Identifiers, InitFromStringWithoutADotFails) {
  VellTestCapture capture;
  // The id starts out valid so that the failed parse can be seen to clear it rather than leave
  // vell.List behind.
  Ve::Clsid id("vell", "List");
  EXPECT_FALSE(id.InitFromString("NoDotHere"));
  EXPECT_FALSE(id);
  EXPECT_STREQ(id.GetName(), "");
  const auto errors = capture.Logged(ZOR::LOGTYPE_ERR);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "Cannot convert \"NoDotHere\" to a valid class id");
}

TEST(Identifiers, IidInitFromStringAlwaysSucceeds) {
  Ve::IID iid;
  // An interface identifier has no module part, so text without a dot is fine here, unlike for a
  // Clsid.
  EXPECT_TRUE(iid.InitFromString("IAnything"));
  EXPECT_STREQ(iid.GetName(), "IAnything");
  EXPECT_TRUE(iid == Ve::IID("IAnything"));
}

TEST(Identifiers, MemberKindIdentifiers) {
  EXPECT_STREQ(VellMatrixIID.GetName(), "Matrix");
  EXPECT_STREQ(VellTimeIID.GetName(), "Ve::Time");
  EXPECT_TRUE(VellColorIID == Ve::IID("Color"));
  EXPECT_FALSE(VellDefaultIID == VellRotationIID);
  EXPECT_FALSE(VellDirectionIID == VellMatrixIID);
}

// Interfaces published by identifier only, as callers reach them: their accessors.
TEST(Identifiers, PublishedInterfaceAndClassIdentifiers) {
  const struct {
    const Ve::IID& iid;
    const char* name;
  } interfaces[] = {
      {IReader::IID(), "IReader"},
      {IWriter::IID(), "IWriter"},
      {IFilerProperties::IID(), "IFilerProperties"},
      {IVellPlacementObserver::IID(), "IVellPlacementObserver"},
      {IVellMultiPlacementObserver::IID(), "IVellMultiPlacementObserver"},
      {GenericList::IID(), "GenericList"},
      {GenericDict::IID(), "GenericDict"},
  };
  for (const auto& c : interfaces) {
    EXPECT_STREQ(c.iid.GetName(), c.name);
    EXPECT_EQ(c.iid, Ve::IID(c.name)) << c.name;
  }
  const struct {
    const Ve::Clsid& clsid;
    const char* name;
  } classes[] = {{GenericList::Clsid(), "GenericList"}, {GenericDict::Clsid(), "GenericDict"}};
  for (const auto& c : classes) {
    // The module needs its own check, since comparing identifiers would not notice a wrong one.
    EXPECT_STREQ(c.clsid.GetModule(), "vell");
    EXPECT_STREQ(c.clsid.GetName(), c.name);
    EXPECT_EQ(c.clsid.GetHash(), NameHash(c.name));
  }
}

TEST(StringTable, TypeNameTableCountsItsBytes) {
  VellStringTable table(false);
  uint32_t hash = 0;
  const char* first = table.Intern("Zebra", &hash);
  EXPECT_EQ(hash, NameHash("Zebra"));
  // Interning the text again returns the first address and adds neither an entry nor bytes, as the
  // next two checks confirm.
  EXPECT_EQ(table.Intern("Zebra", &hash), first);
  EXPECT_EQ(table.GetCount(), 1u);
  // Five letters and the closing zero.
  EXPECT_EQ(table.GetTotalBytes(), 6u);

  const wchar_t* wide = table.Intern(L"Zebra", &hash);
  EXPECT_EQ(std::wcscmp(wide, L"Zebra"), 0);
  // Wide text is hashed over its raw bytes, closing zero included, so the result depends on the
  // size of wchar_t: 24 bytes where it is four.
  EXPECT_EQ(hash, ZorHashFNV1(L"Zebra", 6 * sizeof(wchar_t)));
  // Narrow and wide text count into one total, here 6 + 24 = 30 with a four-byte wchar_t.
  EXPECT_EQ(table.GetTotalBytes(), 6u + 6 * sizeof(wchar_t));
}

}  // namespace
