// Ciphers against the openssl command line (zero IV, PKCS#5 padding), streaming, padding
// errors and the key parameters.
#include "CryptoTestSupport.h"

using namespace CryptoTest;
using namespace PlatformCrypto;

namespace {

// 25 bytes, so it ends inside a block for both 8-byte and 16-byte ciphers: seven padding bytes of
// value 7 bring it to 32. The stream cipher leaves it at 25.
const char kPlain[] = "The quick brown fox jumps";

struct GoldenCipher {
  uint32_t algId;
  const char* key;
  const char* cipherHex;  // openssl enc -<cipher> -K key -iv 0
};

// The tests below pick rows by index (0 for 3DES, 2 for RC4, 3 for AES), so new rows belong at the
// end.
const GoldenCipher kGolden[] = {
    {kCalg3Des, "000102030405060708090a0b0c0d0e0f1011121314151617",
     "1769dcad83ebde9314a87ed7d37f4f6733e3fba8933ec968dede3627d52a0d36"},
    {kCalgDes, "0001020304050607",
     "d88dc4d2332877c734fd7e0b114a5e6835c45a58a80eab4e3eb090cdb48d7cf8"},
    {kCalgRc4, "000102030405060708090a0b0c0d0e0f",
     "bdf425d9369770af6dfbf5b461aa446fb51ef97f98c22f9efc"},
    {kCalgAes128, "000102030405060708090a0b0c0d0e0f",
     "f7021c01de43c8147cd2477a7eba55b3cc6ab077e5b2a43222278123e1ef5a7f"},
};

class CryptoCiphers : public CryptoFixture {};

TEST_F(CryptoCiphers, GoldenValuesBothWays) {
  for (const GoldenCipher& row : kGolden) {
    Handle key = PlainKey(row.algId, FromHex(row.key));
    Bytes data = ToBytes(kPlain);
    uint32_t length = static_cast<uint32_t>(data.size());
    // A null buffer asks only for the output size: length goes in as 25 and comes back as 32 for
    // the block ciphers.
    ASSERT_TRUE(Encrypt(key, 0, true, 0, nullptr, &length, 0));
    Bytes buffer(length);
    std::copy(data.begin(), data.end(), buffer.begin());
    // The sizing call overwrote length with the output size, so it is set back to the input size
    // before the real call.
    length = static_cast<uint32_t>(data.size());
    ASSERT_TRUE(
        Encrypt(key, 0, true, 0, buffer.data(), &length, static_cast<uint32_t>(buffer.size())));
    EXPECT_EQ(ToHex(buffer.data(), length), row.cipherHex) << std::hex << row.algId;
    // Works in place with the same key. The final Encrypt call ended the chain, so decryption
    // starts again from the initial vector, and length shrinks back to the unpadded 25.
    ASSERT_TRUE(Decrypt(key, 0, true, 0, buffer.data(), &length));
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + length), kPlain);
    EXPECT_TRUE(DestroyKey(key));
  }
}

TEST_F(CryptoCiphers, ChainingCarriesAcrossCallsUntilTheFinalOne) {
  Handle key = PlainKey(kCalg3Des, FromHex(kGolden[0].key));
  Bytes data = ToBytes(kPlain);
  Bytes buffer(32);
  std::copy(data.begin(), data.end(), buffer.begin());
  // Two whole 8-byte blocks: a call that is not final adds no padding, so the output also takes
  // exactly 16 bytes.
  uint32_t first = 16;
  ASSERT_TRUE(Encrypt(key, 0, false, 0, buffer.data(), &first, 16));
  // The remaining 9 bytes are padded to 16. Together with the first piece this must equal the
  // one-call result, which holds only if the second call chains from the last cipher block of the
  // first.
  uint32_t rest = static_cast<uint32_t>(data.size()) - 16;
  ASSERT_TRUE(Encrypt(key, 0, true, 0, buffer.data() + 16, &rest, 16));
  EXPECT_EQ(ToHex(buffer.data(), 32), kGolden[0].cipherHex);
  // A piece that is not whole blocks cannot go before the end.
  uint32_t odd = 5;
  EXPECT_FALSE(Encrypt(key, 0, false, 0, buffer.data(), &odd, 32));
  EXPECT_EQ(PlatformGetLastError(), kNteBadData);
  // 25 bytes pad to 32, which does not fit the stated capacity of 30. The call fails but still
  // reports the needed size through the length.
  uint32_t tooSmall = static_cast<uint32_t>(data.size());
  EXPECT_FALSE(Encrypt(key, 0, true, 0, buffer.data(), &tooSmall, 30));
  EXPECT_EQ(PlatformGetLastError(), kErrorMoreData);
  EXPECT_EQ(tooSmall, 32u);
  EXPECT_TRUE(DestroyKey(key));
}

TEST_F(CryptoCiphers, BadPaddingIsBadData) {
  Handle key = PlainKey(kCalgAes128, FromHex(kGolden[3].key));
  Bytes cipher = FromHex(kGolden[3].cipherHex);
  struct Case {
    const char* what;
    size_t flip;
    size_t length;
  };
  // flip is the index of the plain-text byte to damage; the padding fills 25 to 31. Damaging byte
  // 31 turns the padding count 7 into 0x47, more than a block. Damaging byte 27 leaves the count
  // valid but breaks the run of sevens. The last row damages nothing, as 99 lies past the end, and
  // fails on its length of 31.
  const Case cases[] = {
      {"last byte", 31, 32}, {"padding run", 27, 32}, {"not whole blocks", 99, 31}};
  for (const Case& row : cases) {
    Bytes buffer = cipher;
    // In CBC a bit flipped in one cipher block flips the same bit of the next plain block, so
    // changing byte 15 alters plain byte 31 in a predictable way. Flipping the last block itself
    // would scramble all of it.
    if (row.flip < buffer.size()) buffer[row.flip - 16] ^= 0x40;  // in the previous block: CBC
    uint32_t length = static_cast<uint32_t>(row.length);
    EXPECT_FALSE(Decrypt(key, 0, true, 0, buffer.data(), &length)) << row.what;
    EXPECT_EQ(PlatformGetLastError(), kNteBadData) << row.what;
  }
  EXPECT_TRUE(DestroyKey(key));
}

TEST_F(CryptoCiphers, ModeAndIvParameters) {
  Handle key = PlainKey(kCalgAes128, FromHex(kGolden[3].key));
  uint8_t word[4];
  uint32_t size = 4;
  struct Param {
    uint32_t param;
    uint32_t value;
  };
  const Param params[] = {{kKpAlgId, kCalgAes128},
                          {kKpKeyLen, 128},
                          {kKpBlockLen, 128},
                          {kKpMode, kModeCbc},
                          {kKpPadding, 1}};
  for (const Param& row : params) {
    // The size is both input and output, so it is set to the buffer's capacity before each query.
    size = 4;
    ASSERT_TRUE(GetKeyParam(key, row.param, word, &size, 0)) << row.param;
    // Puts the value together from its three low bytes, lowest first; the fourth is not compared.
    // Key and block lengths are in bits, hence 128 for a 16-byte key.
    EXPECT_EQ(uint32_t(word[0] | word[1] << 8 | word[2] << 16), row.value) << row.param;
  }
  // ECB: the same block twice gives the same cipher block twice.
  uint8_t ecb[4] = {kModeEcb, 0, 0, 0};
  ASSERT_TRUE(SetKeyParam(key, kKpMode, ecb, 4, 0));
  // Two equal blocks of input plus room for a third: input that already fills whole blocks still
  // gets a full block of padding, so 32 bytes become 48.
  Bytes buffer(48, 0x11);
  uint32_t length = 32;
  ASSERT_TRUE(Encrypt(key, 0, true, 0, buffer.data(), &length, 48));
  EXPECT_EQ(length, 48u);
  EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 16, buffer.begin() + 16));
  uint8_t bad[4] = {9, 0, 0, 0};
  EXPECT_FALSE(SetKeyParam(key, kKpMode, bad, 4, 0));
  EXPECT_EQ(PlatformGetLastError(), kNteBadData);
  EXPECT_FALSE(GetKeyParam(key, 99, word, &size, 0));
  EXPECT_EQ(PlatformGetLastError(), kNteBadType);
  EXPECT_TRUE(DestroyKey(key));
}

TEST_F(CryptoCiphers, HashGetsThePlainText) {
  Handle key = PlainKey(kCalgRc4, FromHex(kGolden[2].key));
  Handle hash = 0;
  ASSERT_TRUE(CreateHash(m_prov, kCalgMd5, 0, 0, &hash));
  Bytes buffer = ToBytes(kPlain);
  uint32_t length = static_cast<uint32_t>(buffer.size());
  // RC4 adds no padding, so the text's own length is enough capacity. The hash handle makes the
  // call feed the data to the hash as well as encrypt it.
  ASSERT_TRUE(Encrypt(key, hash, true, 0, buffer.data(), &length, length));
  Bytes value(16);
  uint32_t size = 16;
  ASSERT_TRUE(GetHashParam(hash, kHpHashVal, value.data(), &size, 0));
  // The buffer now holds cipher text, so the expected hash is computed from a fresh copy of the
  // plain text. Equality shows that the data was hashed before it was encrypted.
  EXPECT_EQ(value, HashOf(kCalgMd5, ToBytes(kPlain)));
  EXPECT_TRUE(DestroyHash(hash));
  EXPECT_TRUE(DestroyKey(key));
}

}  // namespace
