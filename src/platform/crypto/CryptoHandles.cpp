// The handle table, the providers and the algorithm tables.
#include <openssl/provider.h>
#include <openssl/rand.h>

#include <map>
#include <unordered_map>
#include <variant>

#include "CryptoObjects.h"
#include "PlatformLastError.h"

namespace PlatformCrypto {

// Providers, keys and hashes share one number space, and the variant records which kind a handle
// stands for. The map owns the objects, so erasing an entry destroys its object.
struct HandleTable::Impl {
  using Object =
      std::variant<std::unique_ptr<Provider>, std::unique_ptr<Key>, std::unique_ptr<Hash>>;
  std::unordered_map<Handle, Object> objects;
  std::map<std::string, std::shared_ptr<ContainerKeys>> containers;
  // Numbers count upwards instead of being reused at once, so a released handle finds nothing
  // rather than a newer object until the counter comes round. Add skips 0, which callers use for
  // "no handle".
  Handle next = 1;

  Handle Add(Object&& object) {
    while (next == 0 || objects.count(next) != 0) ++next;
    Handle handle = next++;
    objects.emplace(handle, std::move(object));
    return handle;
  }
  // A handle of another kind gives null just like an unknown one, so a key handle cannot pass as a
  // hash.
  template <typename T>
  T* Find(Handle handle) {
    auto it = objects.find(handle);
    if (it == objects.end()) return nullptr;
    auto* held = std::get_if<std::unique_ptr<T>>(&it->second);
    return held ? held->get() : nullptr;
  }
};

HandleTable::HandleTable() : m_impl(std::make_unique<Impl>()) {}
// Defined here because destroying the unique_ptr needs the complete Impl.
HandleTable::~HandleTable() = default;

HandleTable& HandleTable::Instance() {
  // Never destroyed: handles may be released from static destructors of other objects.
  static HandleTable* table = new HandleTable();
  return *table;
}

Handle HandleTable::AddProvider(std::unique_ptr<Provider> object) {
  return m_impl->Add(std::move(object));
}
Handle HandleTable::AddKey(std::unique_ptr<Key> object) {
  return m_impl->Add(std::move(object));
}
Handle HandleTable::AddHash(std::unique_ptr<Hash> object) {
  return m_impl->Add(std::move(object));
}
// The lookups take no lock themselves: the caller holds the guard from Lock() during the call and
// for as long as it uses the returned pointer.
Provider* HandleTable::FindProvider(Handle handle) {
  return m_impl->Find<Provider>(handle);
}
Key* HandleTable::FindKey(Handle handle) {
  return m_impl->Find<Key>(handle);
}
Hash* HandleTable::FindHash(Handle handle) {
  return m_impl->Find<Hash>(handle);
}
// Destroys the object, so pointers obtained earlier from the Find methods for this handle are dead
// afterwards.
bool HandleTable::Remove(Handle handle) {
  return m_impl->objects.erase(handle) != 0;
}
size_t HandleTable::Count() {
  return m_impl->objects.size();
}

// The key set is shared between the table and the providers opened on it, so they all see the same
// keys. Without create, an unknown name gives null.
std::shared_ptr<ContainerKeys> HandleTable::Container(const std::string& name, bool create) {
  auto it = m_impl->containers.find(name);
  if (it != m_impl->containers.end()) return it->second;
  if (!create) return nullptr;
  auto keys = std::make_shared<ContainerKeys>();
  m_impl->containers.emplace(name, keys);
  return keys;
}

// Only the name goes at once; a provider that still holds the key set keeps it alive.
bool HandleTable::DeleteContainer(const std::string& name) {
  return m_impl->containers.erase(name) != 0;
}

// Returns false so that a caller can record the error and leave in one expression.
bool Fail(uint32_t code) {
  PlatformSetLastError(code);
  return false;
}

namespace {

// The legacy algorithms (MD4, DES, RC2, RC4) come from a library context of their own, so the
// default context never offers them to anything else in the process.
OSSL_LIB_CTX* LegacyContext() {
  static OSSL_LIB_CTX* context = [] {
    OSSL_LIB_CTX* ctx = OSSL_LIB_CTX_new();
    if (ctx) {
      // Loading a provider explicitly turns off the automatic loading of the default one in that
      // context, so both are loaded by hand.
      OSSL_PROVIDER_load(ctx, "legacy");
      OSSL_PROVIDER_load(ctx, "default");
    }
    return ctx;
  }();
  return context;
}

// legacy selects the library context to fetch from; aesOnly limits the algorithm to providers of
// type kProvRsaAes.
struct DigestRow {
  uint32_t algId;
  const char* name;
  bool legacy;
  bool aesOnly;
};
constexpr DigestRow kDigests[] = {
    {kCalgMd4, "MD4", true, false},       {kCalgMd5, "MD5", false, false},
    {kCalgSha1, "SHA1", false, false},    {kCalgSha256, "SHA256", false, true},
    {kCalgSha384, "SHA384", false, true}, {kCalgSha512, "SHA512", false, true},
};

// Lengths are in bytes. A block length of 0 marks a stream cipher, and each row needs a nonzero
// key length because IsSymmetricAlg takes 0 as "not found".
struct SymmetricRow {
  uint32_t algId;
  size_t keyLength;
  size_t blockLength;
  bool aesOnly;
};
constexpr SymmetricRow kSymmetric[] = {
    {kCalgDes, 8, 8, false},     {kCalg3Des112, 16, 8, false}, {kCalg3Des, 24, 8, false},
    {kCalgRc2, 16, 8, false},    {kCalgRc4, 16, 0, false},     {kCalgAes128, 16, 16, true},
    {kCalgAes192, 24, 16, true}, {kCalgAes256, 32, 16, true},
};

}  // namespace

OSSL_LIB_CTX* LegacyLibraryContext() {
  return LegacyContext();
}

// The result stays owned by the cache, so callers must not free it. It is null for an id that is
// not in the table or when the fetch fails.
const EVP_MD* DigestOf(uint32_t algId) {
  for (const DigestRow& row : kDigests) {
    if (row.algId == algId) {
      // Fetched once and kept for the life of the process (never destroyed: the library may
      // still use them while static objects go).
      static std::mutex fetchLock;
      static auto* fetched = new std::map<uint32_t, EVP_MD*>();
      std::lock_guard<std::mutex> guard(fetchLock);
      auto it = fetched->find(algId);
      if (it != fetched->end()) return it->second;
      EVP_MD* md = EVP_MD_fetch(row.legacy ? LegacyContext() : nullptr, row.name, nullptr);
      // A failed fetch is not stored, so the next call tries again.
      if (md) fetched->emplace(algId, md);
      return md;
    }
  }
  return nullptr;
}

bool IsHashAlg(uint32_t algId) {
  for (const DigestRow& row : kDigests)
    if (row.algId == algId) return true;
  return false;
}

bool IsSymmetricAlg(uint32_t algId) {
  return SymmetricKeyLength(algId) != 0;
}

size_t SymmetricKeyLength(uint32_t algId) {
  for (const SymmetricRow& row : kSymmetric)
    if (row.algId == algId) return row.keyLength;
  return 0;
}

// Gives 0 for RC4 as well as for an unknown id, so it cannot tell the two apart.
size_t SymmetricBlockLength(uint32_t algId) {
  for (const SymmetricRow& row : kSymmetric)
    if (row.algId == algId) return row.blockLength;
  return 0;
}

// Refuses only the rows marked aesOnly under another provider type. An id found in neither table
// is accepted, so this does not check that the algorithm exists.
bool ProviderAccepts(uint32_t providerType, uint32_t algId) {
  bool aesOnly = false;
  for (const DigestRow& row : kDigests) aesOnly |= row.algId == algId && row.aesOnly;
  for (const SymmetricRow& row : kSymmetric) aesOnly |= row.algId == algId && row.aesOnly;
  return !aesOnly || providerType == kProvRsaAes;
}

bool AcquireContext(Handle* provider, const char* container, const char* /*providerName*/,
                    uint32_t providerType, uint32_t flags) {
  if (!provider) return Fail(kErrorInvalidParameter);
  *provider = 0;
  // The RSA provider answers under every one of its names; the name picks nothing more.
  if (providerType != kProvRsaFull && providerType != kProvRsaAes) return Fail(kNteBadProvType);
  constexpr uint32_t kKnownFlags = kCryptVerifyContext | kCryptNewKeyset | kCryptDeleteKeyset |
                                   0x20 /*machine keyset*/ | 0x40 /*silent*/;
  if ((flags & ~kKnownFlags) != 0) return Fail(kNteBadFlags);
  HandleTable& table = HandleTable::Instance();
  auto guard = table.Lock();
  std::string name = container ? container : "";
  // Deleting opens nothing: the call ends here and the caller's handle stays 0.
  if ((flags & kCryptDeleteKeyset) != 0)
    return table.DeleteContainer(name) ? true : Fail(kNteBadKeyset);
  auto object = std::make_unique<Provider>();
  object->type = providerType;
  // Compared with the whole mask, so that a flag made of several bits does not match on one of
  // them. Such a provider gets a key set of its own that is not entered under any name and goes
  // with its last holder.
  if ((flags & kCryptVerifyContext) == kCryptVerifyContext) {
    object->keys = std::make_shared<ContainerKeys>();
  } else if ((flags & kCryptNewKeyset) != 0) {
    // Checked first because Container with create set would quietly return the existing key set.
    if (table.Container(name, false)) return Fail(kNteExists);
    object->keys = table.Container(name, true);
  } else {
    object->keys = table.Container(name, false);
    if (!object->keys) return Fail(kNteBadKeyset);
  }
  *provider = table.AddProvider(std::move(object));
  return true;
}

bool ReleaseContext(Handle provider, uint32_t flags) {
  if (flags != 0) return Fail(kNteBadFlags);
  HandleTable& table = HandleTable::Instance();
  auto guard = table.Lock();
  // Remove would erase any kind of handle, so this lookup is what keeps a key or hash from being
  // released as a provider.
  if (!table.FindProvider(provider)) return Fail(kNteBadUid);
  table.Remove(provider);
  return true;
}

// The provider handle is only checked for validity; the bytes come from OpenSSL's default
// generator. A length of 0 succeeds even with a null buffer, and the upper limit is what fits an
// int.
bool GenRandom(Handle provider, size_t length, uint8_t* buffer) {
  HandleTable& table = HandleTable::Instance();
  auto guard = table.Lock();
  if (!table.FindProvider(provider)) return Fail(kNteBadUid);
  if (length == 0) return true;
  if (!buffer || length > 0x7FFFFFFF) return Fail(kErrorInvalidParameter);
  return RAND_bytes(buffer, static_cast<int>(length)) == 1 ? true : Fail(kNteBadData);
}

// Counts providers, keys and hashes together; named containers are not included.
size_t LiveHandleCount() {
  HandleTable& table = HandleTable::Instance();
  auto guard = table.Lock();
  return table.Count();
}

}  // namespace PlatformCrypto
