// Symmetric ciphers in place: block ciphers in CBC (zero IV unless set), ECB or 8-bit CFB with
// PKCS#5 padding on the final block; RC4 as a stream that the final call resets.
#include <openssl/crypto.h>

#include <algorithm>

#include "CryptoObjects.h"

namespace PlatformCrypto {

namespace {

// A mode other than ECB and CFB falls back to CBC.
const char* ModeSuffix(uint32_t mode) {
  switch (mode) {
    case kModeEcb:
      return "ECB";
    case kModeCfb:
      return "CFB8";
    default:
      return "CBC";
  }
}

// The cipher of a key; the legacy algorithms come from their own library context.
EVP_CIPHER* FetchCipher(const Key& key) {
  std::string name;
  OSSL_LIB_CTX* context = nullptr;
  // Used for the AES names alone: a 16-byte secret in CBC mode gives "AES-128-CBC".
  size_t bits = key.secret.size() * 8;
  switch (key.algId) {
    case kCalgDes:
      name = std::string("DES-") + ModeSuffix(key.mode);
      context = LegacyLibraryContext();
      break;
    case kCalg3Des112:
      name = std::string("DES-EDE-") + ModeSuffix(key.mode);
      break;
    case kCalg3Des:
      name = std::string("DES-EDE3-") + ModeSuffix(key.mode);
      break;
    case kCalgRc2:
      // OpenSSL has no CFB8 form of RC2, so the plain CFB name is used.
      name = std::string("RC2-") + (key.mode == kModeCfb ? "CFB" : ModeSuffix(key.mode));
      context = LegacyLibraryContext();
      break;
    case kCalgRc4:
      name = "RC4";
      context = LegacyLibraryContext();
      break;
    case kCalgAes128:
    case kCalgAes192:
    case kCalgAes256:
      name = "AES-" + std::to_string(bits) + "-" + ModeSuffix(key.mode);
      break;
    default:
      return nullptr;
  }
  return EVP_CIPHER_fetch(context, name.c_str(), nullptr);
}

// The cipher context is kept in the key, so chaining carries on from call to call until a final
// call or a failure drops it. Changing between encrypting and decrypting starts a new stream from
// the key's IV.
bool StartStream(Key& key, bool encrypt) {
  if (key.stream && key.streamEncrypts == encrypt) return true;
  std::unique_ptr<EVP_CIPHER, decltype(&EVP_CIPHER_free)> cipher(FetchCipher(key), EVP_CIPHER_free);
  if (!cipher) return Fail(kNteBadAlgId);
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx ||
      EVP_CipherInit_ex2(ctx.get(), cipher.get(), nullptr, nullptr, encrypt ? 1 : 0, nullptr) != 1)
    return Fail(kNteBadKey);
  // The cipher's key is the secret followed by the salt, and the key length must cover both: a
  // 5-byte secret with an 11-byte salt makes a 16-byte key. The length is set before the key goes
  // in, which is why the first initialisation passes no key.
  std::vector<uint8_t> material = key.secret;
  material.insert(material.end(), key.salt.begin(), key.salt.end());
  if (EVP_CIPHER_CTX_set_key_length(ctx.get(), static_cast<int>(material.size())) != 1)
    return Fail(kNteBadKey);
  // RC2 expands its key according to the effective bit count, so the count has to be in place
  // before the key material is.
  if (key.algId == kCalgRc2) {
    OSSL_PARAM params[] = {OSSL_PARAM_construct_uint("keybits", &key.effectiveBits),
                           OSSL_PARAM_construct_end()};
    EVP_CIPHER_CTX_set_params(ctx.get(), params);
  }
  const uint8_t* iv = key.iv.empty() ? nullptr : key.iv.data();
  if (EVP_CipherInit_ex2(ctx.get(), nullptr, material.data(), iv, encrypt ? 1 : 0, nullptr) != 1) {
    OPENSSL_cleanse(material.data(), material.size());
    return Fail(kNteBadKey);
  }
  // The joined copy is wiped on the failure path and here, because a vector frees its memory
  // without clearing it.
  OPENSSL_cleanse(material.data(), material.size());
  // With OpenSSL's padding on, decryption would hold back the last block and the length check in
  // Transform would fail.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);  // the padding is ours
  key.stream = std::move(ctx);
  key.streamEncrypts = encrypt;
  return true;
}

// Without padding, whole blocks come out byte for byte, so a different output length means that a
// partial block was held back. The upper limit is what fits the int that OpenSSL takes.
bool Transform(Key& key, uint8_t* data, size_t length) {
  if (length == 0) return true;
  int outLength = 0;
  if (length > 0x7FFFFFFF ||
      EVP_CipherUpdate(key.stream.get(), data, &outLength, data, static_cast<int>(length)) != 1 ||
      static_cast<size_t>(outLength) != length)
    return Fail(kNteBadData);
  return true;
}

// CFB and RC4 give out as many bytes as they take in and need no padding. A true result also
// implies a nonzero block length, which the modulo operations in Encrypt and Decrypt rely on.
bool IsPadded(const Key& key) {
  return SymmetricBlockLength(key.algId) != 0 && key.mode != kModeCfb;
}

// Runs under the table lock its caller holds. When it returns null, the error code has already
// been set; a hash handle of 0 means that no hash is wanted.
Key* CipherKey(HandleTable& table, Handle key, Handle hash, Hash** hashObject) {
  Key* object = table.FindKey(key);
  if (!object || object->secret.empty()) {
    Fail(kNteBadKey);
    return nullptr;
  }
  *hashObject = nullptr;
  if (hash != 0) {
    *hashObject = table.FindHash(hash);
    if (!*hashObject || (*hashObject)->finished) {
      Fail(!*hashObject ? kNteBadHash : kNteBadHashState);
      return nullptr;
    }
  }
  return object;
}

}  // namespace

// Works in place. The checks and the size query come before the hash or the stream is touched, so
// a call that only reports the needed size can be repeated with a larger buffer.
bool Encrypt(Handle key, Handle hash, bool final, uint32_t flags, uint8_t* data, uint32_t* length,
             uint32_t capacity) {
  if (!length) return Fail(kErrorInvalidParameter);
  HandleTable& table = HandleTable::Instance();
  auto guard = table.Lock();
  Hash* hashObject = nullptr;
  Key* object = CipherKey(table, key, hash, &hashObject);
  if (!object) return false;
  if (flags != 0) return Fail(kNteBadFlags);
  size_t block = SymmetricBlockLength(object->algId);
  bool padded = IsPadded(*object);
  size_t plain = *length;
  if (padded && !final && plain % block != 0) return Fail(kNteBadData);
  // A final padded call adds between one byte and a whole block: with 8-byte blocks, 13 bytes
  // become 16 and 16 become 24.
  size_t needed = padded && final ? plain + block - plain % block : plain;
  if (needed > 0xFFFFFFFF) return Fail(kNteBadLen);
  if (!data || capacity < needed) {
    *length = static_cast<uint32_t>(needed);
    return !data ? true : Fail(kErrorMoreData);
  }
  // The hash covers the plaintext without padding, so it is fed before the data is overwritten.
  if (hashObject) EVP_DigestUpdate(hashObject->ctx.get(), data, plain);
  if (!StartStream(*object, true)) return false;
  if (padded && final) {
    uint8_t pad = static_cast<uint8_t>(needed - plain);
    std::fill(data + plain, data + needed, pad);
  }
  bool done = Transform(*object, data, needed);
  // Without the stream, the next call begins a new message from the key's IV.
  if (final || !done) object->stream.reset();
  if (!done) return false;
  *length = static_cast<uint32_t>(needed);
  return true;
}

bool Decrypt(Handle key, Handle hash, bool final, uint32_t flags, uint8_t* data, uint32_t* length) {
  if (!length || (!data && *length != 0)) return Fail(kErrorInvalidParameter);
  HandleTable& table = HandleTable::Instance();
  auto guard = table.Lock();
  Hash* hashObject = nullptr;
  Key* object = CipherKey(table, key, hash, &hashObject);
  if (!object) return false;
  if (flags != 0) return Fail(kNteBadFlags);
  size_t block = SymmetricBlockLength(object->algId);
  bool padded = IsPadded(*object);
  size_t size = *length;
  // Encrypt pads even an empty message to a full block, so a final call with no data cannot be a
  // whole message.
  if (padded && (size % block != 0 || (final && size == 0))) {
    object->stream.reset();
    return Fail(kNteBadData);
  }
  if (!StartStream(*object, false)) return false;
  bool done = Transform(*object, data, size);
  if (final || !done) object->stream.reset();
  if (!done) return false;
  size_t plain = size;
  if (padded && final) {
    uint8_t pad = data[size - 1];
    // The size is a nonzero multiple of the block here, so a pad of at most one block keeps size -
    // pad from wrapping.
    if (pad == 0 || pad > block) return Fail(kNteBadData);
    // That many copies of the pad value: a last byte of 3 requires the ending 03 03 03.
    std::vector<uint8_t> expected(pad, pad);
    if (CRYPTO_memcmp(data + size - pad, expected.data(), pad) != 0) return Fail(kNteBadData);
    plain = size - pad;
  }
  if (hashObject) EVP_DigestUpdate(hashObject->ctx.get(), data, plain);
  *length = static_cast<uint32_t>(plain);
  return true;
}

}  // namespace PlatformCrypto
