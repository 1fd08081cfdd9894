// RSA keys: blobs both ways, signatures least significant byte first, the exponent-one key
// and simple blobs, and the refusals.
#include <openssl/evp.h>

#include "CryptoTestSupport.h"

using namespace CryptoTest;
using namespace PlatformCrypto;

namespace {

class CryptoKeys : public CryptoFixture {
 protected:
  // Asks for the size with a null buffer, then exports for real and trims to the size the second
  // call reports. The checks are EXPECT because ASSERT cannot be used in a function that returns a
  // value; a failed export thus goes on with whatever size was set.
  Bytes Export(Handle key, uint32_t type, Handle wrap = 0) {
    uint32_t size = 0;
    EXPECT_TRUE(ExportKey(key, wrap, type, 0, nullptr, &size))
        << std::hex << PlatformGetLastError();
    Bytes blob(size);
    EXPECT_TRUE(ExportKey(key, wrap, type, 0, blob.data(), &size))
        << std::hex << PlatformGetLastError();
    blob.resize(size);
    return blob;
  }
  // No key is passed in: SignHash picks the signature key of the provider behind the hash. A test
  // must therefore generate a kAtSignature key in m_prov before it calls this.
  Bytes Sign(const Bytes& data, uint32_t flags = 0) {
    Handle hash = 0;
    EXPECT_TRUE(CreateHash(m_prov, kCalgSha1, 0, 0, &hash));
    EXPECT_TRUE(HashData(hash, data.data(), data.size(), 0));
    uint32_t size = 0;
    EXPECT_TRUE(SignHash(hash, kAtSignature, flags, nullptr, &size));
    Bytes signature(size);
    EXPECT_TRUE(SignHash(hash, kAtSignature, flags, signature.data(), &size));
    DestroyHash(hash);
    return signature;
  }
  bool Verify(const Bytes& data, const Bytes& signature, Handle key, uint32_t flags = 0) {
    Handle hash = 0;
    EXPECT_TRUE(CreateHash(m_prov, kCalgSha1, 0, 0, &hash));
    EXPECT_TRUE(HashData(hash, data.data(), data.size(), 0));
    bool good = VerifySignature(hash, signature.data(), static_cast<uint32_t>(signature.size()),
                                key, flags);
    // Callers read PlatformGetLastError after this helper returns, so a successful DestroyHash
    // must leave the code set by VerifySignature as it is.
    DestroyHash(hash);
    return good;
  }
};

TEST_F(CryptoKeys, BlobLayoutOfAGeneratedSignatureKey) {
  Handle key = 0;
  // The upper 16 bits of the flags carry the key length in bits, here 1024; the lower ones carry
  // the ordinary flags.
  ASSERT_TRUE(GenKey(m_prov, kAtSignature, (1024u << 16) | kCryptExportable, &key));
  Bytes pub = Export(key, kPublicKeyBlob);
  Bytes priv = Export(key, kPrivateKeyBlob);
  // 148 is 8 bytes of blob header, 12 of RSA header and a 128-byte modulus.
  ASSERT_EQ(pub.size(), 148u);
  // After the modulus come five half-length numbers of 64 bytes (two primes, two reduced exponents
  // and the coefficient) and the 128-byte private exponent, 596 bytes in all.
  ASSERT_EQ(priv.size(), 8u + 12 + 128 + 5 * 64 + 128);
  // Bytes 12 to 15, 00 04 00 00, are the bit length 1024 with the least significant byte first;
  // the last four are the exponent 65537 in the same order.
  EXPECT_EQ(ToHex(Bytes(pub.begin(), pub.begin() + 20)),
            "0602000000240000525341310004000001000100");
  EXPECT_EQ(ToHex(Bytes(priv.begin(), priv.begin() + 12)), "070200000024000052534132");
  // The modulus is the same little-endian number in both.
  EXPECT_TRUE(std::equal(pub.begin() + 20, pub.end(), priv.begin() + 20));
  // The private blob imports back to the same key.
  Handle again = 0;
  ASSERT_TRUE(ImportKey(m_prov, priv.data(), priv.size(), 0, kCryptExportable, &again));
  // Comparing the whole blob covers every private number, not just the modulus.
  EXPECT_EQ(Export(again, kPrivateKeyBlob), priv);
  EXPECT_TRUE(DestroyKey(again));
  EXPECT_TRUE(DestroyKey(key));
}

TEST_F(CryptoKeys, SignaturesVerifyAndAChangeFailsWithTheirCode) {
  Handle key = 0;
  ASSERT_TRUE(GenKey(m_prov, kAtSignature, kCryptExportable, &key));
  Bytes pubBlob = Export(key, kPublicKeyBlob);
  Handle pub = 0;
  // Verification uses a separately imported public key, so it shows that the exported blob alone
  // is enough to check a signature.
  ASSERT_TRUE(ImportKey(m_prov, pubBlob.data(), pubBlob.size(), 0, 0, &pub));
  Bytes data = ToBytes("signed data");
  Bytes signature = Sign(data);
  ASSERT_EQ(signature.size(), 128u);
  EXPECT_TRUE(Verify(data, signature, pub));
  Bytes flipped = signature;
  // Index 0 is the least significant byte, so this changes the signature number by exactly one.
  flipped[0] ^= 1;
  EXPECT_FALSE(Verify(data, flipped, pub));
  EXPECT_EQ(PlatformGetLastError(), kNteBadSignature);
  // Big-endian is not the order: the reversed signature fails.
  Bytes reversed(signature.rbegin(), signature.rend());
  EXPECT_FALSE(Verify(data, reversed, pub));
  EXPECT_FALSE(Verify(ToBytes("signed datA"), signature, pub));
  // One byte short: a signature of 127 bytes must be refused, not padded out to the modulus
  // length.
  EXPECT_FALSE(Verify(data, Bytes(signature.begin(), signature.end() - 1), pub));
  // Without the DigestInfo the signature is another one, and verifies only so.
  Bytes bare = Sign(data, kCryptNoHashOid);
  EXPECT_NE(bare, signature);
  EXPECT_TRUE(Verify(data, bare, pub, kCryptNoHashOid));
  EXPECT_FALSE(Verify(data, bare, pub));
  EXPECT_TRUE(DestroyKey(pub));
  EXPECT_TRUE(DestroyKey(key));
}

TEST_F(CryptoKeys, ExponentOneKeyTakesASimpleBlobInPlain) {
  Handle one = 0;
  ASSERT_TRUE(CreatePrivateExponentOneKey(m_prov, kAtKeyExchange, 0, &one));
  Bytes secret = FromHex("00409c63d0243109bd5b24f2db8e7218a2f4230f377e400e");
  Handle plain = PlainKey(kCalg3Des, secret, kCryptExportable);
  Bytes simple = Export(plain, kSimpleBlob, one);
  // 8 bytes of header, 4 for the wrapping algorithm and 128 of wrapped block.
  ASSERT_EQ(simple.size(), 140u);
  EXPECT_EQ(ToHex(Bytes(simple.begin(), simple.begin() + 12)), "010200000366000000a40000");
  // Under the identity, the wrapped bytes are the type 2 block itself, least significant first.
  Bytes block(simple.rbegin(), simple.rbegin() + 128);
  EXPECT_EQ(block[0], 0);
  EXPECT_EQ(block[1], 2);
  EXPECT_TRUE(std::equal(secret.begin(), secret.end(), block.end() - 24));
  Handle imported = 0;
  ASSERT_TRUE(ImportKey(m_prov, simple.data(), simple.size(), one, kCryptExportable, &imported));
  Bytes back = Export(imported, kPlaintextKeyBlob);
  // The plaintext blob has 12 bytes before the key: the 8-byte header and a 4-byte key length.
  EXPECT_EQ(Bytes(back.begin() + 12, back.end()), secret);
  // A broken block is bad data.
  simple[20] = 0;
  // Byte 139 is the block's leading zero, so the type 2 padding no longer parses. Byte 20 falls
  // inside the secret (block[119]), where a zero alone would be valid key data.
  simple[139] = 7;
  Handle refused = 0;
  EXPECT_FALSE(ImportKey(m_prov, simple.data(), simple.size(), one, 0, &refused));
  EXPECT_EQ(PlatformGetLastError(), kNteBadData);
  for (Handle k : {one, plain, imported}) EXPECT_TRUE(DestroyKey(k));
  // The second argument names the kind of key pair, and 3 is not an accepted kind.
  EXPECT_FALSE(CreatePrivateExponentOneKey(m_prov, 3, 0, &refused));
  EXPECT_EQ(PlatformGetLastError(), kNteBadAlgId);
}

TEST_F(CryptoKeys, SimpleBlobUnderARealKeyRoundTrips) {
  Handle exchange = 0;
  ASSERT_TRUE(GenKey(m_prov, kAtKeyExchange, 0, &exchange));
  Handle session = 0;
  ASSERT_TRUE(GenKey(m_prov, kCalgRc4, kCryptExportable, &session));
  // Type 2 padding is random, so two exports of one key differ. The test therefore compares the
  // plaintext keys after the round trip and not the simple blobs.
  Bytes simple = Export(session, kSimpleBlob, exchange);
  Handle imported = 0;
  ASSERT_TRUE(
      ImportKey(m_prov, simple.data(), simple.size(), exchange, kCryptExportable, &imported));
  EXPECT_EQ(Export(imported, kPlaintextKeyBlob), Export(session, kPlaintextKeyBlob));
  for (Handle k : {exchange, session, imported}) EXPECT_TRUE(DestroyKey(k));
}

TEST_F(CryptoKeys, RefusalsSetTheirOwnCodes) {
  Handle key = 0;
  ASSERT_TRUE(GenKey(m_prov, kAtSignature, 0, &key));
  uint32_t size = 0;
  EXPECT_FALSE(ExportKey(key, 0, kPrivateKeyBlob, 0, nullptr, &size));  // not exportable
  EXPECT_EQ(PlatformGetLastError(), kNteBadKeyState);
  // The public half can be exported although the key was made without kCryptExportable. This blob
  // is also the valid template that the rows below damage.
  Bytes pub = Export(key, kPublicKeyBlob);
  uint8_t small[16];
  size = sizeof small;
  EXPECT_FALSE(ExportKey(key, 0, kPublicKeyBlob, 0, small, &size));
  EXPECT_EQ(PlatformGetLastError(), kErrorMoreData);
  EXPECT_EQ(size, 148u);
  struct BadBlob {
    const char* what;
    size_t cut;
    size_t at;
    uint8_t value;
    uint32_t code;
  };
  // Each row overwrites one byte and then cuts the blob. The two cut rows write the 6 that is
  // already at offset 0, so only their length is wrong. For "bit length", 0x40 at offset 13 turns
  // 1024 into 0x40 * 256 = 16384 bits, far more modulus than the blob holds.
  const BadBlob rows[] = {
      {"cut", 100, 0, 6, kNteBadData},           {"header only", 8, 0, 6, kNteBadData},
      {"version", 148, 1, 3, kNteBadVer},        {"type", 148, 0, 99, kNteBadType},
      {"magic", 148, 11, 0x33, kNteBadData},     {"bit length", 148, 13, 0x40, kNteBadData},
      {"algorithm", 148, 5, 0x66, kNteBadAlgId},
  };
  for (const BadBlob& row : rows) {
    Bytes blob = pub;
    blob[row.at] = row.value;
    // The cut comes after the write, so every offset is applied while the blob still has its full
    // 148 bytes.
    blob.resize(row.cut);
    Handle refused = 0;
    EXPECT_FALSE(ImportKey(m_prov, blob.data(), blob.size(), 0, 0, &refused)) << row.what;
    EXPECT_EQ(PlatformGetLastError(), row.code) << row.what;
  }
  Handle none = 0;
  Handle other = 0;
  ASSERT_TRUE(AcquireContext(&other, nullptr, nullptr, kProvRsaFull, kCryptVerifyContext));
  // Keys belong to their context: the signature key generated in m_prov is not found through a
  // second one.
  EXPECT_FALSE(GetUserKey(other, kAtSignature, &none));
  EXPECT_EQ(PlatformGetLastError(), kNteNoKey);
  EXPECT_TRUE(ReleaseContext(other, 0));
  EXPECT_TRUE(DestroyKey(key));
  EXPECT_FALSE(DestroyKey(key));
  EXPECT_EQ(PlatformGetLastError(), kNteBadKey);
}

TEST_F(CryptoKeys, DerivedKeysFollowTheHashPadScheme) {
  struct Derived {
    uint32_t algId;
    const char* hex;  // from Python: sha1(0x36^h) || sha1(0x5C^h), or the hash's first bytes
  };
  // SHA-1 gives 20 bytes. RC4 takes the first 16 directly, while 3DES needs 24, so its key is cut
  // from the 40 bytes of the two padded hashes joined together.
  const Derived rows[] = {
      {kCalg3Des, "a3bc508753274827cf2515600eaea32c226a7895c0533fcc"},
      {kCalgRc4, "5baa61e4c9b93f3f0682250b6cf8331b"},
  };
  for (const Derived& row : rows) {
    Handle hash = 0;
    ASSERT_TRUE(CreateHash(m_prov, kCalgSha1, 0, 0, &hash));
    Bytes password = ToBytes("password");
    ASSERT_TRUE(HashData(hash, password.data(), password.size(), 0));
    Handle key = 0;
    ASSERT_TRUE(DeriveKey(m_prov, row.algId, hash, kCryptExportable, &key));
    Bytes blob = Export(key, kPlaintextKeyBlob);
    EXPECT_EQ(ToHex(Bytes(blob.begin() + 12, blob.end())), row.hex);
    EXPECT_TRUE(DestroyKey(key));
    EXPECT_TRUE(DestroyHash(hash));
  }
}

TEST_F(CryptoKeys, ShortPublicKeyBlobsAreRefusedBeforeTheirHeaderIsRead) {
  // Each blob is its own heap block of exactly its length, so a read past it is seen.
  const Bytes start = {0x06, 0x02, 0x00, 0x00, 0x06, 0x27, 0x4a, 0x6f};
  // The fixed part of the blob is 20 bytes, so all four lengths fall short, 19 by a single byte.
  // None is below 8, so copying the 8 bytes of start always fits.
  for (size_t length : {8u, 12u, 15u, 19u}) {
    Bytes blob(length, 0x10);
    std::copy(start.begin(), start.end(), blob.begin());
    std::vector<uint8_t> der;
    EXPECT_FALSE(PublicKeyBlobToRsaDer(blob.data(), blob.size(), &der)) << length;
    EXPECT_TRUE(der.empty()) << length;
  }
}

}  // namespace
