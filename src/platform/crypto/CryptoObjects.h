// The objects behind the crypto handles and the thread-safe table that holds them.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "PlatformCrypto.h"

namespace PlatformCrypto {

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using PkeyPtr = std::shared_ptr<EVP_PKEY>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// An RSA key pair as a container keeps it.
struct RsaKeyPair {
  PkeyPtr pkey;
  uint32_t algId = kCalgRsaSign;
  bool exportable = false;
};

// The two key slots of a container (a verify context has slots of its own).
struct ContainerKeys {
  RsaKeyPair signature;
  RsaKeyPair exchange;
  RsaKeyPair& Slot(uint32_t keySpec) { return keySpec == kAtSignature ? signature : exchange; }
};

struct Provider {
  uint32_t type = kProvRsaFull;
  std::shared_ptr<ContainerKeys> keys;
};

struct Key {
  Handle provider = 0;
  uint32_t algId = 0;
  // RSA keys.
  PkeyPtr pkey;
  bool hasPrivate = false;
  // Symmetric keys.
  std::vector<uint8_t> secret;
  std::vector<uint8_t> salt;
  std::vector<uint8_t> iv;
  uint32_t mode = kModeCbc;
  uint32_t effectiveBits = 0;
  CipherCtxPtr stream;  // the cipher in progress between calls that are not final
  bool streamEncrypts = false;
  bool exportable = false;
  uint32_t permissions = 0xFFFFFFFF;
};

struct Hash {
  Handle provider = 0;
  uint32_t algId = 0;
  MdCtxPtr ctx;
  bool finished = false;
  std::vector<uint8_t> value;
};

// Sets the last error and returns false.
bool Fail(uint32_t code);
// The message digest of an algorithm (MD4 from the legacy library context), null when the
// algorithm is no hash we make.
const EVP_MD* DigestOf(uint32_t algId);
bool IsHashAlg(uint32_t algId);
bool IsSymmetricAlg(uint32_t algId);
// A provider of type AES accepts the SHA-2 and AES identifiers.
bool ProviderAccepts(uint32_t providerType, uint32_t algId);

// The table. Every operation of the layer holds its one lock from start to end, so objects
// found stay valid while it works on them.
class HandleTable {
 public:
  static HandleTable& Instance();
  std::unique_lock<std::mutex> Lock() { return std::unique_lock<std::mutex>(m_mutex); }
  Handle AddProvider(std::unique_ptr<Provider> object);
  Handle AddKey(std::unique_ptr<Key> object);
  Handle AddHash(std::unique_ptr<Hash> object);
  Provider* FindProvider(Handle handle);
  Key* FindKey(Handle handle);
  Hash* FindHash(Handle handle);
  bool Remove(Handle handle);
  size_t Count();
  // The in-memory key containers by name: null when absent (and not created).
  std::shared_ptr<ContainerKeys> Container(const std::string& name, bool create);
  bool DeleteContainer(const std::string& name);

 private:
  HandleTable();
  ~HandleTable();
  struct Impl;
  std::mutex m_mutex;
  std::unique_ptr<Impl> m_impl;
};

// RSA helpers shared by keys, blobs and signatures.
// The key pair of a blob; little-endian fields as CryptoAPI lays them out.
PkeyPtr RsaFromBlob(const uint8_t* blob, size_t length, bool* hasPrivate, uint32_t* algId);
std::vector<uint8_t> RsaToBlob(EVP_PKEY* key, bool withPrivate, uint32_t algId);
PkeyPtr RsaGenerate(uint32_t bits);
uint32_t RsaBits(EVP_PKEY* key);
// PKCS#1 type 2 with the key (encrypt) and without it (decrypt), big-endian blocks.
bool RsaEncryptType2(EVP_PKEY* key, const uint8_t* data, size_t length, std::vector<uint8_t>* out);
bool RsaDecryptType2(EVP_PKEY* key, const uint8_t* block, size_t length, std::vector<uint8_t>* out);
// Raw signature blocks (DigestInfo inside when oid is set).
bool RsaSignDigest(EVP_PKEY* key, const EVP_MD* md, const std::vector<uint8_t>& digest,
                   bool withOid, std::vector<uint8_t>* signature);
bool RsaVerifyDigest(EVP_PKEY* key, const EVP_MD* md, const std::vector<uint8_t>& digest,
                     bool withOid, const std::vector<uint8_t>& signature);

// Finishes a hash (once) and returns its value.
const std::vector<uint8_t>& FinishHash(Hash& hash);
// Symmetric key length in bytes of an algorithm (0: unknown).
size_t SymmetricKeyLength(uint32_t algId);
size_t SymmetricBlockLength(uint32_t algId);

}  // namespace PlatformCrypto

namespace PlatformCrypto {
// The library context that holds the legacy algorithms (and only it does).
OSSL_LIB_CTX* LegacyLibraryContext();
}  // namespace PlatformCrypto

namespace PlatformCrypto {
// A parameter value into a caller's buffer: the size query (data null), ERROR_MORE_DATA.
bool CopyParam(const uint8_t* value, uint32_t size, uint8_t* data, uint32_t* length);
}  // namespace PlatformCrypto
