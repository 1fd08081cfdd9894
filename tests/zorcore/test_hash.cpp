// FNV vectors for every hash form, with the signed-character rules of the text forms.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ZorHash.h"

namespace {

// Pins the 32-bit FNV-1 and the 32-bit and 64-bit FNV-1a functions to known results. Tables of
// short texts go through both the length-based and the zero-terminated forms, and bytes above 0x7F
// show where sign extension makes these differ. The two offset bases are the usual start values
// and also the expected hashes of empty input.
constexpr uint32_t kBasis32 = 0x811C9DC5u;
constexpr uint64_t kBasis64 = 0xCBF29CE484222325ull;

uint32_t Length(const char* text) {
  return static_cast<uint32_t>(strlen(text));
}

struct Fnv1Case {
  const char* text;
  uint32_t expected;
};

TEST(ZorHashFNV1, KnownVectorsWithSignedBytes) {
  // FNV-1 multiplies first and then mixes in the byte, so a one-byte text can be written out as
  // basis times prime, XOR the sign-extended byte.
  const Fnv1Case cases[] = {
      {"", 0x811C9DC5u},   // an empty range gives the offset basis
      {"a", 0x050C5D7Eu},  //
      {"A", (kBasis32 * 16777619u) ^ 0x41u},
      {"\xE9", 0xFAF3A2F6u},  // 0xE9 mixes in as 0xFFFFFFE9
      {"\x80", (kBasis32 * 16777619u) ^ 0xFFFFFF80u},
      {"\xFF", (kBasis32 * 16777619u) ^ 0xFFFFFFFFu},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ZorHashFNV1(c.text, Length(c.text)), c.expected) << '"' << c.text << '"';
  }
}

TEST(ZorHashFNV1, StartValueContinuesAHash) {
  const std::string whole = "VellNet/returnList";
  // The first 8 characters are "VellNet/". Passing their hash as the start value for the rest must
  // equal hashing the whole in one go.
  const uint32_t head = ZorHashFNV1(whole.data(), 8);
  EXPECT_EQ(ZorHashFNV1(whole.data() + 8, static_cast<uint32_t>(whole.size() - 8), head),
            ZorHashFNV1(whole.data(), static_cast<uint32_t>(whole.size())));
  // With length 0 the pointer is not read, and the start value comes back unchanged.
  EXPECT_EQ(ZorHashFNV1(nullptr, 0, 1234u), 1234u);
}

struct Fnv1aCase {
  const char* text;
  uint32_t seed;
  uint32_t bytes;   // Zor::Hash: bytes unsigned
  uint32_t string;  // Zor::HashString: characters signed
};

TEST(ZorHash, ByteAndTextFormsAgreeOnlyOn7BitText) {
  const Fnv1aCase cases[] = {
      {"", kBasis32, kBasis32, kBasis32},           {"", 42u, 42u, 42u},
      {"a", kBasis32, 0xE40C292Cu, 0xE40C292Cu},    {"foobar", kBasis32, 0xBF9CF968u, 0xBF9CF968u},
      {"\xE9", kBasis32, 0x6C0B6C44u, 0xEBF38B44u},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Zor::Hash(c.text, Length(c.text), c.seed), c.bytes) << '"' << c.text << '"';
    EXPECT_EQ(Zor::HashString(c.text, c.seed), c.string) << '"' << c.text << '"';
  }
  // A null text counts as empty and returns the seed.
  EXPECT_EQ(Zor::HashString(nullptr, 7u), 7u);
}

struct Fnv1a64Case {
  const char* text;
  uint64_t bytes;
  uint64_t string;
};

TEST(ZorHash, SixtyFourBitForms) {
  const Fnv1a64Case cases[] = {
      {"", kBasis64, kBasis64},
      {"a", 0xAF63DC4C8601EC8Cull, 0xAF63DC4C8601EC8Cull},
      {"foobar", 0x85944171F73967E8ull, 0x85944171F73967E8ull},
      {"\xE9", 0xAF64644C8602D3A4ull,
       0x509C33B379FE2EA4ull},  // the text form sign-extends to 64 bits
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Zor::Hash64(c.text, Length(c.text), kBasis64), c.bytes) << '"' << c.text << '"';
    EXPECT_EQ(Zor::Hash64String(c.text, kBasis64), c.string) << '"' << c.text << '"';
  }
}

}  // namespace
