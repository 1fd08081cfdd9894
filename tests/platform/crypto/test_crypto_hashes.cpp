// Hashes against golden values (Python's hashlib), their parameters and their errors.
#include "CryptoTestSupport.h"

using namespace CryptoTest;
using namespace PlatformCrypto;

namespace {

// Builds each message by name. A name matching no branch, "empty" among them, yields the empty
// buffer, so a misspelt name in a table is hashed as the empty message. "block" holds the bytes 0
// to 63, exactly one 64-byte block of MD5, SHA-1 and SHA-256, which pushes their padding into a
// second block.
Bytes Input(const std::string& name) {
  if (name == "one") return ToBytes("a");
  if (name == "block") {
    Bytes out;
    for (int i = 0; i < 64; ++i) out.push_back(static_cast<uint8_t>(i));
    return out;
  }
  if (name == "mib") {
    Bytes out(1 << 20);
    // The pattern repeats every 251 bytes, since 7 and 251 share no factor: i = 36 gives 252 % 251
    // = 1. As 251 is no multiple of 64, neighbouring hash blocks differ, and blocks processed out
    // of order would change the digest.
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>((i * 7) % 251);
    return out;
  }
  return {};
}

struct GoldenHash {
  const char* input;
  uint32_t algId;
  const char* hex;
};

// The digests are tied to the exact bytes made by Input; changing a pattern there means computing
// these rows afresh with hashlib.
const GoldenHash kGolden[] = {
    {"empty", kCalgMd5, "d41d8cd98f00b204e9800998ecf8427e"},
    {"empty", kCalgSha1, "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {"empty", kCalgSha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"one", kCalgMd5, "0cc175b9c0f1b6a831c399e269772661"},
    {"one", kCalgSha1, "86f7e437faa5a7fce15d1ddcb9eaeaea377667b8"},
    {"one", kCalgSha256, "ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb"},
    {"block", kCalgMd5, "b2d3f56bc197fd985d5965079b5e7148"},
    {"block", kCalgSha1, "c6138d514ffa2135bfce0ed0b8fac65669917ec7"},
    {"block", kCalgSha256, "fdeab9acf3710362bd2658cdc9a29e8f9c757fcf9811603a8c447cd1d9151108"},
    {"mib", kCalgMd5, "26e2437d8c01f4bceded84f9309ac88f"},
    {"mib", kCalgSha1, "b64be9880471e302ce3c2f619919e22b0ac5bfcb"},
    {"mib", kCalgSha256, "e76e4c02227083fd12207b7bc85287bb9e02a618fed3bd8eab1bc2daeda2fb53"},
    // MD4 comes from the legacy library context.
    {"empty", kCalgMd4, "31d6cfe0d16ae931b73c59d7e0c089c0"},
};

class CryptoHashes : public CryptoFixture {};

TEST_F(CryptoHashes, GoldenValues) {
  for (const GoldenHash& row : kGolden) {
    EXPECT_EQ(ToHex(HashOf(row.algId, Input(row.input))), row.hex)
        << row.input << " " << std::hex << row.algId;
  }
}

// The split at 1000 is deliberately not a multiple of 64: 15 blocks take 960 bytes and 40 stay
// buffered. The duplicate therefore has to carry the partial block as well as the running state.
TEST_F(CryptoHashes, DataInPiecesHashesAsOneAndDuplicatesCarryOn) {
  Bytes data = Input("mib");
  Handle hash = 0;
  ASSERT_TRUE(CreateHash(m_prov, kCalgSha1, 0, 0, &hash));
  ASSERT_TRUE(HashData(hash, data.data(), 1000, 0));
  Handle copy = 0;
  ASSERT_TRUE(DuplicateHash(hash, &copy));
  // Both handles get the same remainder, one after the other. If they shared state, the second
  // call would feed one hash twice and the digests below would not match.
  ASSERT_TRUE(HashData(hash, data.data() + 1000, data.size() - 1000, 0));
  ASSERT_TRUE(HashData(copy, data.data() + 1000, data.size() - 1000, 0));
  for (Handle h : {hash, copy}) {
    Bytes value(20);
    uint32_t size = 20;
    ASSERT_TRUE(GetHashParam(h, kHpHashVal, value.data(), &size, 0));
    EXPECT_EQ(ToHex(value), "b64be9880471e302ce3c2f619919e22b0ac5bfcb");
    EXPECT_TRUE(DestroyHash(h));
  }
}

TEST_F(CryptoHashes, ParametersAndTheirSizes) {
  Handle hash = 0;
  ASSERT_TRUE(CreateHash(m_prov, kCalgSha1, 0, 0, &hash));
  uint8_t word[4];
  uint32_t size = 4;
  ASSERT_TRUE(GetHashParam(hash, kHpHashSize, word, &size, 0));
  // Parameters come back least significant byte first, so the SHA-1 digest length of 20 sits in
  // the first byte.
  EXPECT_EQ(word[0], 20);
  size = 4;
  ASSERT_TRUE(GetHashParam(hash, kHpAlgId, word, &size, 0));
  // The shift binds tighter than the or: 0x04 | (0x80 << 8) = 0x8004.
  EXPECT_EQ(word[0] | word[1] << 8, 0x8004);
  // A short buffer says how much is needed.
  uint8_t small[8];
  size = sizeof small;
  EXPECT_FALSE(GetHashParam(hash, kHpHashVal, small, &size, 0));
  EXPECT_EQ(PlatformGetLastError(), kErrorMoreData);
  EXPECT_EQ(size, 20u);
  // Once read, the value is fixed and the hash takes no more data.
  Bytes value(20);
  // The refused call left 20 in size, which is also the length of value, so it serves unchanged as
  // the capacity here.
  ASSERT_TRUE(GetHashParam(hash, kHpHashVal, value.data(), &size, 0));
  EXPECT_FALSE(HashData(hash, value.data(), 1, 0));
  EXPECT_EQ(PlatformGetLastError(), kNteBadHashState);
  EXPECT_TRUE(DestroyHash(hash));
}

TEST_F(CryptoHashes, RefusalsSetTheirOwnCodes) {
  Handle hash = 0;
  Handle rsaFull = 0;
  ASSERT_TRUE(AcquireContext(&rsaFull, nullptr, nullptr, kProvRsaFull, kCryptVerifyContext));
  struct Refusal {
    Handle provider;
    uint32_t algId;
    uint32_t code;
  };
  const Refusal refusals[] = {
      {m_prov, kCalgMd2, kNteBadAlgId},
      {m_prov, kCalgHmac, kNteBadAlgId},  // no inner algorithm can be set
      {m_prov, kCalg3Des, kNteBadAlgId},
      {rsaFull, kCalgSha256, kNteBadAlgId},  // SHA-2 only with the AES provider type
      {0xDEAD, kCalgSha1, kNteBadUid},
  };
  // The algorithm id is streamed in hex with each check, since a bare mismatch would not tell
  // which row failed.
  for (const Refusal& row : refusals) {
    EXPECT_FALSE(CreateHash(row.provider, row.algId, 0, 0, &hash)) << std::hex << row.algId;
    EXPECT_EQ(PlatformGetLastError(), row.code) << std::hex << row.algId;
    // The handle begins as 0 and is shared by the rows, so a refused creation must not leave
    // anything in it.
    EXPECT_EQ(hash, 0u);
  }
  EXPECT_FALSE(HashData(0xDEAD, nullptr, 0, 0));
  EXPECT_EQ(PlatformGetLastError(), kNteBadHash);
  EXPECT_FALSE(DestroyHash(0xDEAD));
  EXPECT_EQ(PlatformGetLastError(), kNteBadHash);
  EXPECT_TRUE(ReleaseContext(rsaFull, 0));
}

TEST(CryptoProviders, ContainersLiveInMemory) {
  const char* name = "vell-test-container";
  Handle prov = 0;
  struct Step {
    uint32_t flags;
    bool ok;
    uint32_t code;
  };
  // The steps share one container and depend on their order: absent, created, already there,
  // opened, deleted, absent again. Moving a row changes the expected result of the rows after it.
  const Step steps[] = {
      {0, false, kNteBadKeyset},  // absent
      {kCryptNewKeyset, true, 0},    {kCryptNewKeyset, false, kNteExists},       {0, true, 0},
      {kCryptDeleteKeyset, true, 0}, {kCryptDeleteKeyset, false, kNteBadKeyset},
  };
  for (const Step& step : steps) {
    bool ok = AcquireContext(&prov, name, nullptr, kProvRsaFull, step.flags);
    EXPECT_EQ(ok, step.ok) << std::hex << step.flags;
    // A successful delete may give no handle, hence the test for 0. As prov is not reset between
    // steps, the call must overwrite the handle released in the step before; a stale one would be
    // released twice and fail here.
    if (ok && prov != 0) {
      EXPECT_TRUE(ReleaseContext(prov, 0));
    }
    // The code is compared only after a failure; the 0 in the successful rows is a filler.
    if (!ok) {
      EXPECT_EQ(PlatformGetLastError(), step.code);
    }
  }
  EXPECT_FALSE(AcquireContext(&prov, nullptr, nullptr, 99, kCryptVerifyContext));
  EXPECT_EQ(PlatformGetLastError(), kNteBadProvType);
  ASSERT_TRUE(AcquireContext(&prov, nullptr, nullptr, kProvRsaFull, kCryptVerifyContext));
  EXPECT_TRUE(ReleaseContext(prov, 0));
  // A handle is good for one release; the second is refused like an unknown provider.
  EXPECT_FALSE(ReleaseContext(prov, 0));
  EXPECT_EQ(PlatformGetLastError(), kNteBadUid);
}

}  // namespace
