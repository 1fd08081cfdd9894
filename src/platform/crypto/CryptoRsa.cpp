// RSA keys: generation, the CryptoAPI blob layouts, PKCS#1 blocks and signatures.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <algorithm>

#include "CryptoObjects.h"

namespace PlatformCrypto {

namespace {

constexpr uint32_t kMagicPublic = 0x31415352;   // "RSA1"
constexpr uint32_t kMagicPrivate = 0x32415352;  // "RSA2"
// Type, version, two zero bytes and the four-byte algorithm.
constexpr size_t kBlobHeaderSize = 8;
// Magic, length in bits and public exponent, four bytes each. The modulus therefore starts at
// offset 20.
constexpr size_t kRsaPubKeySize = 12;
// Bounds the sizes computed from a blob's length field: at 16384 bits a private blob needs 9236
// bytes, far from any overflow.
constexpr uint32_t kMaxBits = 16384;

struct BnFree {
  // Clears the number before freeing it, since private factors and exponents pass through this
  // type too.
  void operator()(BIGNUM* bn) const { BN_clear_free(bn); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;

uint32_t ReadLe32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void AppendLe32(std::vector<uint8_t>& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// Starting from null makes the library allocate the number, which the returned pointer then owns.
// The result is null when the key lacks the value, as a public key does for the private ones.
BnPtr GetBn(EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) return nullptr;
  return BnPtr(bn);
}

// Writes the number least significant byte first, with zeros up to the width: 0x0102 in four bytes
// becomes 02 01 00 00. The position is kept as an offset because resize may move the buffer.
void AppendBnLe(std::vector<uint8_t>& out, const BIGNUM* bn, size_t width) {
  size_t at = out.size();
  out.resize(at + width, 0);
  if (bn) BN_bn2lebinpad(bn, out.data() + at, static_cast<int>(width));
}

// The DER prefix of the DigestInfo that a PKCS#1 signature wraps around a digest.
struct DigestInfoRow {
  int mdType;
  std::vector<uint8_t> prefix;
};
// Built at the first call and shared afterwards; SignedPayload picks a row by the digest's type
// number.
const std::vector<DigestInfoRow>& DigestInfoPrefixes() {
  static const std::vector<DigestInfoRow> rows = {
      {NID_md4,
       {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x02, 0x04, 0x05,
        0x00, 0x04, 0x10}},
      {NID_md5,
       {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05,
        0x00, 0x04, 0x10}},
      {NID_sha1,
       {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14}},
      {NID_sha256,
       {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01,
        0x05, 0x00, 0x04, 0x20}},
      {NID_sha384,
       {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02,
        0x05, 0x00, 0x04, 0x30}},
      {NID_sha512,
       {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03,
        0x05, 0x00, 0x04, 0x40}},
  };
  return rows;
}

// The bytes that go at the end of a signature block. For SHA-1 with the prefix these are 15 + 20 =
// 35 bytes, without it just the 20 of the digest. Signing and verifying both use this, so they
// agree on the layout.
std::vector<uint8_t> SignedPayload(const EVP_MD* md, const std::vector<uint8_t>& digest,
                                   bool withOid) {
  std::vector<uint8_t> payload;
  if (withOid) {
    for (const DigestInfoRow& row : DigestInfoPrefixes())
      if (row.mdType == EVP_MD_get_type(md)) payload = row.prefix;
  }
  payload.insert(payload.end(), digest.begin(), digest.end());
  return payload;
}

bool IsExponentOne(EVP_PKEY* key) {
  BnPtr e = GetBn(key, OSSL_PKEY_PARAM_RSA_E);
  return e && BN_is_one(e.get());
}

// The raw RSA operation on a big-endian block of the modulus length. An exponent-one key is
// the identity, and is treated as such rather than handed to the library.
bool RsaRaw(EVP_PKEY* key, bool usePrivate, const std::vector<uint8_t>& in,
            std::vector<uint8_t>* out) {
  size_t size = static_cast<size_t>(EVP_PKEY_get_size(key));
  // Without padding the library does not fill up a short block, so callers must bring one of the
  // full width.
  if (in.size() != size) return false;
  if (IsExponentOne(key)) {
    *out = in;
    return true;
  }
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key, nullptr),
                                                                  EVP_PKEY_CTX_free);
  if (!ctx) return false;
  out->assign(size, 0);
  size_t outLength = size;
  // No padding is applied in either direction; the callers build and check the PKCS#1 layout
  // themselves. Decrypting stands for the private operation, which serves signing as well.
  if (usePrivate) {
    if (EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) != 1 ||
        EVP_PKEY_decrypt(ctx.get(), out->data(), &outLength, in.data(), in.size()) != 1)
      return false;
  } else {
    if (EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) != 1 ||
        EVP_PKEY_encrypt(ctx.get(), out->data(), &outLength, in.data(), in.size()) != 1)
      return false;
  }
  // If 126 of 128 bytes came back, two zeros go in front and the resize cuts the two unused bytes
  // off the end, so the number keeps its value.
  if (outLength < size)  // keep the block at the full width
    out->insert(out->begin(), size - outLength, 0);
  out->resize(size);
  return true;
}

}  // namespace

uint32_t RsaBits(EVP_PKEY* key) {
  return static_cast<uint32_t>(EVP_PKEY_get_bits(key));
}

// A failed generation gives a pointer that holds null and tests false, which is what GenKey
// checks. The deleter has to be passed here, as a shared pointer's type does not carry it.
PkeyPtr RsaGenerate(uint32_t bits) {
  EVP_PKEY* key = EVP_RSA_gen(bits);
  return PkeyPtr(key, PkeyFree());
}

// Checks the fixed fields, derives the size of each number from the bit length, and reads the
// numbers in blob order before handing them to the library. It returns null on failure and sets
// *hasPrivate only on success.
PkeyPtr RsaFromBlob(const uint8_t* blob, size_t length, bool* hasPrivate, uint32_t* algId) {
  if (!blob || length < kBlobHeaderSize + kRsaPubKeySize) return nullptr;
  uint8_t type = blob[0];
  *algId = ReadLe32(blob + 4);
  uint32_t magic = ReadLe32(blob + 8);
  uint32_t bits = ReadLe32(blob + 12);
  uint32_t exponent = ReadLe32(blob + 16);
  bool isPrivate = type == kPrivateKeyBlob;
  // The magic must agree with the type byte. The length must be a multiple of 16 bits because the
  // private fields are half as long as the modulus and have to fill whole bytes.
  if ((type != kPublicKeyBlob && !isPrivate) ||
      magic != (isPrivate ? kMagicPrivate : kMagicPublic) || bits == 0 || bits % 16 != 0 ||
      bits > kMaxBits)
    return nullptr;
  size_t full = bits / 8;
  size_t half = bits / 16;
  // For 1024 bits, full is 128 and half is 64: a public blob needs 20 + 128 = 148 bytes, a private
  // one 148 + 320 + 128 = 596.
  size_t need = kBlobHeaderSize + kRsaPubKeySize + full + (isPrivate ? 5 * half + full : 0);
  if (length < need) return nullptr;
  const uint8_t* at = blob + kBlobHeaderSize + kRsaPubKeySize;
  // Reads one number and moves on by its width, so the order of the calls is the layout of the
  // blob. The length check above covers all of them.
  auto next = [&at](size_t width) {
    BnPtr bn(BN_lebin2bn(at, static_cast<int>(width), nullptr));
    at += width;
    return bn;
  };
  BnPtr n = next(full);
  BnPtr e(BN_new());
  if (!n || !e || BN_set_word(e.get(), exponent) != 1 || BN_is_zero(n.get())) return nullptr;
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> build(OSSL_PARAM_BLD_new(),
                                                                        OSSL_PARAM_BLD_free);
  OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, n.get());
  OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, e.get());
  // Declared outside the branch because the builder keeps only pointers to the numbers; they must
  // live until OSSL_PARAM_BLD_to_param has copied their values.
  BnPtr p, q, dp, dq, qinv, d;
  if (isPrivate) {
    p = next(half);
    q = next(half);
    dp = next(half);
    dq = next(half);
    qinv = next(half);
    d = next(full);
    if (!p || !q || !dp || !dq || !qinv || !d) return nullptr;
    OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_D, d.get());
    OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, p.get());
    OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, q.get());
    OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, dp.get());
    OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, dq.get());
    OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qinv.get());
  }
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build.get());
  if (!params) return nullptr;
  EVP_PKEY* key = nullptr;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr), EVP_PKEY_CTX_free);
  bool made = ctx && EVP_PKEY_fromdata_init(ctx.get()) == 1 &&
              EVP_PKEY_fromdata(ctx.get(), &key, isPrivate ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY,
                                params) == 1;
  // Freed before the result is looked at, so both outcomes release it.
  OSSL_PARAM_free(params);
  if (!made) return nullptr;
  *hasPrivate = isPrivate;
  return PkeyPtr(key, PkeyFree());
}

// Writes the layout that RsaFromBlob reads. An empty vector means failure, for instance when the
// private half is asked of a public key.
std::vector<uint8_t> RsaToBlob(EVP_PKEY* key, bool withPrivate, uint32_t algId) {
  uint32_t bits = RsaBits(key);
  BnPtr n = GetBn(key, OSSL_PKEY_PARAM_RSA_N);
  BnPtr e = GetBn(key, OSSL_PKEY_PARAM_RSA_E);
  std::vector<uint8_t> blob;
  // The exponent field has four bytes, so a larger exponent cannot be written.
  if (!n || !e || BN_num_bytes(e.get()) > 4) return blob;
  blob.push_back(static_cast<uint8_t>(withPrivate ? kPrivateKeyBlob : kPublicKeyBlob));
  blob.push_back(2);
  blob.push_back(0);
  blob.push_back(0);
  AppendLe32(blob, algId);
  AppendLe32(blob, withPrivate ? kMagicPrivate : kMagicPublic);
  AppendLe32(blob, bits);
  AppendLe32(blob, static_cast<uint32_t>(BN_get_word(e.get())));
  AppendBnLe(blob, n.get(), bits / 8);
  if (withPrivate) {
    // This order is the one in which RsaFromBlob reads the halves; the private exponent follows
    // them at full width.
    const char* halves[] = {OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2,
                            OSSL_PKEY_PARAM_RSA_EXPONENT1, OSSL_PKEY_PARAM_RSA_EXPONENT2,
                            OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
    for (const char* name : halves) {
      BnPtr value = GetBn(key, name);
      if (!value) return {};
      AppendBnLe(blob, value.get(), bits / 16);
    }
    BnPtr d = GetBn(key, OSSL_PKEY_PARAM_RSA_D);
    if (!d) return {};
    AppendBnLe(blob, d.get(), bits / 8);
  }
  return blob;
}

bool RsaEncryptType2(EVP_PKEY* key, const uint8_t* data, size_t length, std::vector<uint8_t>* out) {
  size_t size = static_cast<size_t>(EVP_PKEY_get_size(key));
  // Besides the data the block needs 00 02, at least eight padding bytes and the zero separator,
  // 11 bytes in all.
  if (length + 11 > size) return false;
  std::vector<uint8_t> block(size, 0);
  block[1] = 2;
  // Index of the separator. With a 128-byte block and 16 bytes of data it is 111: padding fills 2
  // to 110, and the data starts at 112.
  size_t padEnd = size - length - 1;
  for (size_t i = 2; i < padEnd; ++i) {
    // A zero byte is drawn again, because the first zero after the head marks the end of the
    // padding for the reader.
    do {
      if (RAND_bytes(&block[i], 1) != 1) return false;
    } while (block[i] == 0);
  }
  std::copy(data, data + length, block.begin() + static_cast<ptrdiff_t>(padEnd + 1));
  return RsaRaw(key, false, block, out);
}

// Undoes RsaEncryptType2 and returns only the data after the separator. The output is written only
// once the whole layout has been checked.
bool RsaDecryptType2(EVP_PKEY* key, const uint8_t* block, size_t length,
                     std::vector<uint8_t>* out) {
  std::vector<uint8_t> plain;
  if (!RsaRaw(key, true, std::vector<uint8_t>(block, block + length), &plain)) return false;
  static const uint8_t kHead[2] = {0, 2};
  if (plain.size() < 11 || CRYPTO_memcmp(plain.data(), kHead, 2) != 0) return false;
  size_t zero = 2;
  while (zero < plain.size() && plain[zero] != 0) ++zero;
  // Either no separator was found or fewer than eight padding bytes, indices 2 to 9, come before
  // it.
  if (zero == plain.size() || zero < 10) return false;
  out->assign(plain.begin() + static_cast<ptrdiff_t>(zero + 1), plain.end());
  OPENSSL_cleanse(plain.data(), plain.size());
  return true;
}

bool RsaSignDigest(EVP_PKEY* key, const EVP_MD* md, const std::vector<uint8_t>& digest,
                   bool withOid, std::vector<uint8_t>* signature) {
  size_t size = static_cast<size_t>(EVP_PKEY_get_size(key));
  std::vector<uint8_t> payload = SignedPayload(md, digest, withOid);
  // Leaves room for 00 01, at least eight FF bytes and the zero before the payload.
  if (payload.size() + 11 > size) return false;
  // PKCS#1 type 1: 00 01 FF.. 00 payload.
  std::vector<uint8_t> block(size, 0xFF);
  block[0] = 0;
  block[1] = 1;
  // With a 128-byte block and a payload of 35 the separator is at 92, so the FF bytes run from 2
  // to 91.
  block[size - payload.size() - 1] = 0;
  std::copy(payload.begin(), payload.end(), block.end() - static_cast<ptrdiff_t>(payload.size()));
  std::vector<uint8_t> big;
  if (!RsaRaw(key, true, block, &big)) return false;
  // The operation works on big-endian blocks, while signatures here are little-endian;
  // RsaVerifyDigest reverses them again.
  signature->assign(big.rbegin(), big.rend());
  return true;
}

bool RsaVerifyDigest(EVP_PKEY* key, const EVP_MD* md, const std::vector<uint8_t>& digest,
                     bool withOid, const std::vector<uint8_t>& signature) {
  size_t size = static_cast<size_t>(EVP_PKEY_get_size(key));
  if (signature.size() != size) return false;
  std::vector<uint8_t> big(signature.rbegin(), signature.rend());
  BnPtr n = GetBn(key, OSSL_PKEY_PARAM_RSA_N);
  BnPtr value(BN_bin2bn(big.data(), static_cast<int>(big.size()), nullptr));
  // A signature must be a number below the modulus. The exponent-one path in RsaRaw does no
  // arithmetic and would not notice one that is too large.
  if (!n || !value || BN_cmp(value.get(), n.get()) >= 0) return false;
  std::vector<uint8_t> block;
  if (!RsaRaw(key, false, big, &block)) return false;
  std::vector<uint8_t> payload = SignedPayload(md, digest, withOid);
  if (payload.size() + 11 > size) return false;
  // The block that a correct signature must give is built in full and compared as a whole, so each
  // padding byte counts and nothing has to be parsed out of the decoded block.
  std::vector<uint8_t> expected(size, 0xFF);
  expected[0] = 0;
  expected[1] = 1;
  expected[size - payload.size() - 1] = 0;
  std::copy(payload.begin(), payload.end(),
            expected.end() - static_cast<ptrdiff_t>(payload.size()));
  return CRYPTO_memcmp(block.data(), expected.data(), size) == 0;
}

// Changes a private blob in place so that both exponents and their two reduced forms are 1. The
// modulus, the primes and the coefficient stay as they are. Nothing is written until the length
// has been checked.
bool MakeExponentOneBlob(uint8_t* blob, size_t length) {
  if (!blob || length < kBlobHeaderSize + kRsaPubKeySize || blob[0] != kPrivateKeyBlob)
    return false;
  uint32_t bits = ReadLe32(blob + 12);
  if (bits == 0 || bits % 16 != 0 || bits > kMaxBits) return false;
  size_t full = bits / 8;
  size_t half = bits / 16;
  if (length < kBlobHeaderSize + kRsaPubKeySize + 2 * full + 5 * half) return false;
  uint8_t* pubexp = blob + 16;
  pubexp[0] = 1;
  pubexp[1] = pubexp[2] = pubexp[3] = 0;
  // Skips the modulus and both primes. For 1024 bits the two reduced exponents are at 276 and 340,
  // the coefficient at 404 and the private exponent at 468, ending at 596.
  uint8_t* exponent1 = blob + kBlobHeaderSize + kRsaPubKeySize + full + 2 * half;
  uint8_t* exponent2 = exponent1 + half;
  uint8_t* privexp = exponent2 + 2 * half;  // after the coefficient
  for (uint8_t* field : {exponent1, exponent2}) {
    std::fill(field, field + half, 0);
    // The fields are little-endian, so the number one is a 1 in the first byte followed by zeros.
    field[0] = 1;
  }
  std::fill(privexp, privexp + full, 0);
  privexp[0] = 1;
  return true;
}

}  // namespace PlatformCrypto
