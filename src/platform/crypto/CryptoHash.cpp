// Hashes: create, feed, read, duplicate, destroy.
#include <algorithm>

#include "CryptoObjects.h"

namespace PlatformCrypto {

namespace {

// The value into a caller's buffer, with the size query and ERROR_MORE_DATA.
bool CopyOut(const uint8_t* value, uint32_t size, uint8_t* data, uint32_t* length) {
  if (!length) return Fail(kErrorInvalidParameter);
  if (!data) {
    *length = size;
    return true;
  }
  // If *length is 16 and the value has 20 bytes, 20 is written back, nothing is copied and the
  // call fails, so the caller can retry with a buffer that fits.
  if (*length < size) {
    *length = size;
    return Fail(kErrorMoreData);
  }
  if (value) std::copy(value, value + size, data);  // null: only sizes are asked
  *length = size;
  return true;
}

// Contexts of destroyed hashes, kept per algorithm: set up again for the same digest, a
// context keeps its provider state, which makes a new hash several times cheaper. Only
// touched under the table lock.
struct ContextPool {
  static constexpr size_t kKept = 16;
  uint32_t algId = 0;
  std::vector<MdCtxPtr> contexts;
};
// Searches the rows from the front and claims the first free one for an algorithm not seen before.
// An algId of 0 marks a free row, so the search can stop there. Once all eight rows are taken, a
// further algorithm gets null, and its contexts are made and freed without pooling.
std::vector<MdCtxPtr>* PoolOf(uint32_t algId) {
  // Never destroyed, like the table: the library's own clean-up runs first at exit.
  static auto* pools = new ContextPool[8];
  for (ContextPool* pool = pools; pool != pools + 8; ++pool) {
    if (pool->algId == algId) return &pool->contexts;
    if (pool->algId == 0) {
      pool->algId = algId;
      return &pool->contexts;
    }
  }
  return nullptr;
}

MdCtxPtr TakeContext(uint32_t algId) {
  std::vector<MdCtxPtr>* pool = PoolOf(algId);
  if (!pool || pool->empty()) return MdCtxPtr(EVP_MD_CTX_new());
  MdCtxPtr ctx = std::move(pool->back());
  pool->pop_back();
  return ctx;
}

// Takes ownership either way: a context that is not kept, because there is no row or the row is
// full, is freed when the parameter goes out of scope.
void ReturnContext(uint32_t algId, MdCtxPtr ctx) {
  std::vector<MdCtxPtr>* pool = PoolOf(algId);
  if (pool && pool->size() < ContextPool::kKept && ctx) pool->push_back(std::move(ctx));
}

}  // namespace

bool CopyParam(const uint8_t* value, uint32_t size, uint8_t* data, uint32_t* length) {
  return CopyOut(value, size, data, length);
}

// A digest can be finalised only once per initialisation, so the value is cached and later reads
// return the same bytes. The reference points into the hash and must not outlive it; callers hold
// the table lock.
const std::vector<uint8_t>& FinishHash(Hash& hash) {
  if (!hash.finished) {
    unsigned int size = 0;
    // The buffer starts at the largest digest size and is cut to the real one afterwards, 20 bytes
    // for SHA-1.
    hash.value.resize(EVP_MAX_MD_SIZE);
    EVP_DigestFinal_ex(hash.ctx.get(), hash.value.data(), &size);
    hash.value.resize(size);
    hash.finished = true;
  }
  return hash.value;
}

bool CreateHash(Handle provider, uint32_t algId, Handle key, uint32_t flags, Handle* hash) {
  if (!hash) return Fail(kErrorInvalidParameter);
  *hash = 0;
  HandleTable& table = HandleTable::Instance();
  auto guard = table.Lock();
  Provider* prov = table.FindProvider(provider);
  if (!prov) return Fail(kNteBadUid);
  if (flags != 0) return Fail(kNteBadFlags);
  // A keyed hash would need its inner algorithm, which nothing here can set.
  if (key != 0 || !IsHashAlg(algId) || !ProviderAccepts(prov->type, algId))
    return Fail(kNteBadAlgId);
  const EVP_MD* md = DigestOf(algId);
  auto object = std::make_unique<Hash>();
  object->provider = provider;
  object->algId = algId;
  // A pooled context may still carry the state of a destroyed hash; EVP_DigestInit_ex below starts
  // it afresh. If a later check fails, the context is freed with the object and does not go back
  // to the pool.
  object->ctx = TakeContext(algId);
  if (!md || !object->ctx) return Fail(!md ? kNteBadAlgId : kNteNoMemory);
  if (EVP_DigestInit_ex(object->ctx.get(), md, nullptr) != 1) return Fail(kNteBadAlgId);
  *hash = table.AddHash(std::move(object));
  return true;
}

// Copies the running digest state along with the cached value, so source and copy can be fed and
// read independently from here on. A finished source gives a finished copy, which refuses more
// data as well.
bool DuplicateHash(Handle hash, Handle* copy) {
  if (!copy) return Fail(kErrorInvalidParameter);
  *copy = 0;
  HandleTable& table = HandleTable::Instance();
  auto guard = table.Lock();
  Hash* source = table.FindHash(hash);
  if (!source) return Fail(kNteBadHash);
  auto object = std::make_unique<Hash>();
  object->provider = source->provider;
  object->algId = source->algId;
  object->finished = source->finished;
  object->value = source->value;
  object->ctx.reset(EVP_MD_CTX_new());
  if (!object->ctx || EVP_MD_CTX_copy_ex(object->ctx.get(), source->ctx.get()) != 1)
    return Fail(kNteNoMemory);
  *copy = table.AddHash(std::move(object));
  return true;
}

bool HashData(Handle hash, const uint8_t* data, size_t length, uint32_t flags) {
  HandleTable& table = HandleTable::Instance();
  auto guard = table.Lock();
  Hash* object = table.FindHash(hash);
  if (!object) return Fail(kNteBadHash);
  if (flags != 0) return Fail(kNteBadFlags);
  // Once its value was read, a hash takes nothing more.
  if (object->finished) return Fail(kNteBadHashState);
  // A null pointer is accepted when the length is zero; the update then adds nothing.
  if (length != 0 && !data) return Fail(kErrorInvalidParameter);
  return EVP_DigestUpdate(object->ctx.get(), data, length) == 1 ? true : Fail(kNteBadHashState);
}

bool HashSessionKey(Handle hash, Handle key, uint32_t flags) {
  HandleTable& table = HandleTable::Instance();
  auto guard = table.Lock();
  Hash* object = table.FindHash(hash);
  if (!object) return Fail(kNteBadHash);
  Key* session = table.FindKey(key);
  if (!session) return Fail(kNteBadKey);
  if (session->secret.empty()) return Fail(kNteBadKey);
  if (object->finished) return Fail(kNteBadHashState);
  constexpr uint32_t kLittleEndian = 1;
  if ((flags & ~kLittleEndian) != 0) return Fail(kNteBadFlags);
  // The key's bytes as a big-endian number unless asked for them as they are stored.
  std::vector<uint8_t> bytes = session->secret;
  // Only the local copy is reversed, so the key itself stays as it is. A secret of 01 02 03 is
  // hashed as 03 02 01, or as 01 02 03 with the flag.
  if ((flags & kLittleEndian) == 0) std::reverse(bytes.begin(), bytes.end());
  EVP_DigestUpdate(object->ctx.get(), bytes.data(), bytes.size());
  return true;
}

bool GetHashParam(Handle hash, uint32_t param, uint8_t* data, uint32_t* length, uint32_t flags) {
  HandleTable& table = HandleTable::Instance();
  auto guard = table.Lock();
  Hash* object = table.FindHash(hash);
  if (!object) return Fail(kNteBadHash);
  if (flags != 0) return Fail(kNteBadFlags);
  uint8_t word[4];
  switch (param) {
    case kHpAlgId:
    case kHpHashSize: {
      uint32_t value = param == kHpAlgId
                           ? object->algId
                           : static_cast<uint32_t>(EVP_MD_CTX_get_size(object->ctx.get()));
      // Numbers go out least significant byte first whatever the host's byte order: a hash size of
      // 20 becomes 14 00 00 00.
      for (int i = 0; i < 4; ++i) word[i] = static_cast<uint8_t>(value >> (8 * i));
      return CopyOut(word, 4, data, length);
    }
    case kHpHashVal: {
      // A size query must not finish the hash, or the caller could feed it no more. The size
      // therefore comes from the context and not from FinishHash.
      if (!data) {
        return CopyOut(nullptr, static_cast<uint32_t>(EVP_MD_CTX_get_size(object->ctx.get())), data,
                       length);
      }
      // A buffer that is too short also leaves the hash open, and CopyOut reports the size needed.
      if (length && *length < static_cast<uint32_t>(EVP_MD_CTX_get_size(object->ctx.get()))) {
        return CopyOut(nullptr, static_cast<uint32_t>(EVP_MD_CTX_get_size(object->ctx.get())), data,
                       length);
      }
      const std::vector<uint8_t>& value = FinishHash(*object);
      return CopyOut(value.data(), static_cast<uint32_t>(value.size()), data, length);
    }
    default:
      return Fail(kNteBadType);
  }
}

bool DestroyHash(Handle hash) {
  HandleTable& table = HandleTable::Instance();
  auto guard = table.Lock();
  Hash* object = table.FindHash(hash);
  if (!object) return Fail(kNteBadHash);
  // The context has to be moved out before Remove, which destroys the hash together with anything
  // it still owns.
  ReturnContext(object->algId, std::move(object->ctx));
  table.Remove(hash);
  return true;
}

}  // namespace PlatformCrypto
