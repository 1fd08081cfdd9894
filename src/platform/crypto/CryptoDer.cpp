// DER encodings of RSA public keys through OpenSSL's decoders and encoders.
#include <openssl/x509.h>

#include "CryptoObjects.h"

namespace PlatformCrypto {

namespace {

constexpr uint32_t kCryptEAsn1BadTag = 0x8009310B;  // CRYPT_E_ASN1_BADTAG

// Accepts the bytes only when one RSAPublicKey structure fills them exactly.
PkeyPtr DecodeRsaPublic(const uint8_t* der, size_t length) {
  if (!der || length == 0 || length > 0x7FFFFFFF) return nullptr;
  // d2i moves the pointer it is given past what it read, so it gets a copy, and the end position
  // shows whether bytes are left over.
  const unsigned char* at = der;
  EVP_PKEY* key = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &at, static_cast<long>(length));
  // Ownership is taken before the position test, so a key followed by extra bytes is freed on the
  // early return.
  PkeyPtr held(key, PkeyFree());
  if (!key || at != der + length) return nullptr;
  return held;
}

bool EncodeRsaPublic(EVP_PKEY* key, std::vector<uint8_t>* der) {
  // The call with a null output only reports the size; the second one writes and advances its
  // pointer, hence the separate variable.
  int size = i2d_PublicKey(key, nullptr);
  if (size <= 0) return false;
  der->resize(static_cast<size_t>(size));
  unsigned char* at = der->data();
  return i2d_PublicKey(key, &at) == size;
}

}  // namespace

bool DecodesAsSubjectPublicKeyInfo(const uint8_t* der, size_t length) {
  if (!der || length == 0 || length > 0x7FFFFFFF) return false;
  const unsigned char* at = der;
  X509_PUBKEY* info = d2i_X509_PUBKEY(nullptr, &at, static_cast<long>(length));
  // The outcome is settled before the structure is freed; X509_PUBKEY_free accepts null.
  bool whole = info && at == der + length;
  X509_PUBKEY_free(info);
  return whole;
}

bool DecodesAsRsaPublicKey(const uint8_t* der, size_t length) {
  return DecodeRsaPublic(der, length) != nullptr;
}

bool PublicKeyBlobToRsaDer(const uint8_t* blob, size_t length, std::vector<uint8_t>* der) {
  bool hasPrivate = false;
  uint32_t algId = 0;
  // Only a public-key blob is one: the private form is refused by its type.
  if (!blob || length < 8 || blob[0] != kPublicKeyBlob) return Fail(kCryptEAsn1BadTag);
  PkeyPtr key = RsaFromBlob(blob, length, &hasPrivate, &algId);
  // A decoded key vouches for the header being there; only then is the bit length read.
  if (!key) return Fail(kCryptEAsn1BadTag);
  uint32_t bits = uint32_t(blob[12]) | uint32_t(blob[13]) << 8 | uint32_t(blob[14]) << 16 |
                  uint32_t(blob[15]) << 24;
  // The length must match exactly: a 2048-bit key needs 20 + 256 = 276 bytes, and one more or less
  // is refused.
  if (length != 20 + size_t(bits / 8)) return Fail(kCryptEAsn1BadTag);
  return EncodeRsaPublic(key.get(), der) ? true : Fail(kCryptEAsn1BadTag);
}

// Decodes the bare RSA key and encodes it again in the wrapped form that also names the algorithm,
// the form DecodesAsSubjectPublicKeyInfo accepts.
bool RsaDerToSubjectPublicKeyInfo(const uint8_t* der, size_t length, std::vector<uint8_t>* info) {
  PkeyPtr key = DecodeRsaPublic(der, length);
  if (!key) return Fail(kCryptEAsn1BadTag);
  int size = i2d_PUBKEY(key.get(), nullptr);
  if (size <= 0) return Fail(kCryptEAsn1BadTag);
  info->resize(static_cast<size_t>(size));
  unsigned char* at = info->data();
  return i2d_PUBKEY(key.get(), &at) == size ? true : Fail(kCryptEAsn1BadTag);
}

}  // namespace PlatformCrypto
