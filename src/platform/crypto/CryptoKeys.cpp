// Keys: generation, container keys, import and export of blobs, parameters, signatures and
// key derivation.
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>

#include "CryptoObjects.h"

namespace PlatformCrypto {

namespace {

constexpr uint32_t kCryptArchivable = 0x4000;
// Covers only the lower 16 bits of the flags; the upper 16 carry the key length and are checked
// separately.
constexpr uint32_t kKeyFlagsKnown = kCryptExportable | 0x2 /*user protected*/ | 0x4 /*salt*/ |
                                    0x8 /*update*/ | 0x10 /*no salt*/ | kCryptArchivable |
                                    0x40 /*oaep*/;
constexpr uint32_t kDefaultRsaBits = 1024;
constexpr uint32_t kMinRsaBits = 384;
// The same limit as kMaxBits in the blob reader, so a key of the largest size made here is not
// refused there for its length.
constexpr uint32_t kMaxRsaBits = 16384;

void PutLe32(uint8_t* p, uint32_t value) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t GetLe32(const uint8_t* p) {
  // Each byte is widened to uint32_t before the shift; as a plain int, a high byte of 0x80 or more
  // shifted by 24 would reach the sign bit.
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

bool IsRsaAlg(uint32_t algId) {
  return algId == kCalgRsaSign || algId == kCalgRsaKeyx;
}

// Anything other than the signature algorithm maps to the exchange slot, so callers check with
// IsRsaAlg first.
uint32_t SpecOfRsaAlg(uint32_t algId) {
  return algId == kCalgRsaSign ? kAtSignature : kAtKeyExchange;
}

// The new handle shares the EVP_PKEY with the pair through the shared pointer. Destroying the
// handle leaves the container's pair intact, and replacing the container's pair leaves the handle
// usable. The caller holds the table lock.
Handle AddRsaKey(HandleTable& table, Handle provider, const RsaKeyPair& pair, bool hasPrivate) {
  auto key = std::make_unique<Key>();
  key->provider = provider;
  key->algId = pair.algId;
  key->pkey = pair.pkey;
  key->hasPrivate = hasPrivate;
  key->exportable = pair.exportable;
  return table.AddKey(std::move(key));
}

Handle AddSymmetricKey(HandleTable& table, Handle provider, uint32_t algId,
                       std::vector<uint8_t> secret, bool exportable) {
  auto key = std::make_unique<Key>();
  key->provider = provider;
  key->algId = algId;
  key->secret = std::move(secret);
  // Read from key->secret, since the parameter was moved from on the line before. A 16-byte secret
  // gives 128 effective bits, which SetKeyParam can change later for RC2.
  key->effectiveBits = static_cast<uint32_t>(key->secret.size() * 8);
  key->exportable = exportable;
  // The vector starts as one block of zeros. An algorithm with block length 0 gets an empty one,
  // which GetKeyParam takes as having no IV.
  key->iv.assign(SymmetricBlockLength(algId), 0);
  return table.AddKey(std::move(key));
}

// The length a caller asked for in the upper 16 bits of the flags, in bytes (0: the default).
bool RequestedLength(uint32_t algId, uint32_t flags, size_t* length) {
  // Flags of 0x00800001 ask for 128 bits, so the result is 16 bytes; the lower half plays no part
  // here.
  uint32_t bits = flags >> 16;
  size_t standard = SymmetricKeyLength(algId);
  if (bits == 0) {
    *length = standard;
    return true;
  }
  if (bits % 8 != 0) return false;
  size_t bytes = bits / 8;
  // Only RC2 and RC4 take lengths of their own choosing (40 to 128 bits).
  if (algId == kCalgRc2 || algId == kCalgRc4) {
    if (bytes < 5 || bytes > 16) return false;
  } else if (bytes != standard) {
    return false;
  }
  *length = bytes;
  return true;
}

}  // namespace

// Makes either an RSA pair, which also goes into the provider's container, or a random symmetric
// key, which lives only behind its handle. RSA can be asked for by key slot or by algorithm
// identifier.
bool GenKey(Handle provider, uint32_t algId, uint32_t flags, Handle* key) {
  if (!key) return Fail(kErrorInvalidParameter);
  *key = 0;
  HandleTable& table = HandleTable::Instance();
  auto guard = table.Lock();
  Provider* prov = table.FindProvider(provider);
  if (!prov) return Fail(kNteBadUid);
  // The mask removes the length in the upper half first, which would otherwise be taken for
  // unknown flags.
  if (((flags & 0xFFFF) & ~kKeyFlagsKnown) != 0) return Fail(kNteBadFlags);
  bool exportable = (flags & (kCryptExportable | kCryptArchivable)) != 0;
  if (algId == kAtSignature || algId == kAtKeyExchange || IsRsaAlg(algId)) {
    uint32_t keySpec = IsRsaAlg(algId) ? SpecOfRsaAlg(algId) : algId;
    // Flags of 0x08000000 give 2048 bits; an upper half of zero gives the default of 1024.
    uint32_t bits = flags >> 16 ? flags >> 16 : kDefaultRsaBits;
    if (bits < kMinRsaBits || bits > kMaxRsaBits || bits % 8 != 0) return Fail(kNteBadFlags);
    RsaKeyPair pair;
    // The generation runs under the table lock, so other operations that need the table wait until
    // it is done.
    pair.pkey = RsaGenerate(bits);
    if (!pair.pkey) return Fail(kNteNoMemory);
    pair.algId = keySpec == kAtSignature ? kCalgRsaSign : kCalgRsaKeyx;
    pair.exportable = exportable;
    // Replaces the pair that was in this slot. Handles opened on the old pair keep their own
    // reference to it and go on working.
    prov->keys->Slot(keySpec) = pair;
    *key = AddRsaKey(table, provider, pair, true);
    return true;
  }
  if (!IsSymmetricAlg(algId) || !ProviderAccepts(prov->type, algId)) return Fail(kNteBadAlgId);
  size_t length = 0;
  if (!RequestedLength(algId, flags, &length)) return Fail(kNteBadFlags);
  std::vector<uint8_t> secret(length);
  if (RAND_bytes(secret.data(), static_cast<int>(secret.size())) != 1) return Fail(kNteNoMemory);
  *key = AddSymmetricKey(table, provider, algId, std::move(secret), exportable);
  return true;
}

// Each successful call makes a new handle to the same pair, and each such handle has to be
// destroyed on its own.
bool GetUserKey(Handle provider, uint32_t keySpec, Handle* key) {
  if (!key) return Fail(kErrorInvalidParameter);
  *key = 0;
  HandleTable& table = HandleTable::Instance();
  auto guard = table.Lock();
  Provider* prov = table.FindProvider(provider);
  if (!prov) return Fail(kNteBadUid);
  if (keySpec != kAtSignature && keySpec != kAtKeyExchange) return Fail(kNteBadKey);
  const RsaKeyPair& pair = prov->keys->Slot(keySpec);
  // The slot exists even when no pair was ever put into it; a null pkey marks it as empty.
  if (!pair.pkey) return Fail(kNteNoKey);
  *key = AddRsaKey(table, provider, pair, true);
  return true;
}

// Builds a symmetric key from the value of a hash, so the same hashed data, algorithm and length
// give the same key again. Reading the value finishes the hash, which then refuses more data.
bool DeriveKey(Handle provider, uint32_t algId, Handle hash, uint32_t flags, Handle* key) {
  if (!key) return Fail(kErrorInvalidParameter);
  *key = 0;
  HandleTable& table = HandleTable::Instance();
  auto guard = table.Lock();
  Provider* prov = table.FindProvider(provider);
  if (!prov) return Fail(kNteBadUid);
  Hash* base = table.FindHash(hash);
  if (!base) return Fail(kNteBadHash);
  if (!IsSymmetricAlg(algId) || !ProviderAccepts(prov->type, algId)) return Fail(kNteBadAlgId);
  size_t length = 0;
  if (!RequestedLength(algId, flags, &length)) return Fail(kNteBadFlags);
  // Done only after the arguments have been checked, so a call with a wrong algorithm or length
  // leaves the hash open.
  std::vector<uint8_t> value = FinishHash(*base);
  std::vector<uint8_t> material = value;
  // A 32-byte key from a 20-byte SHA-1 value takes this path: two digests make 40 bytes, of which
  // the first 32 are kept. A 16-byte key uses the first 16 bytes of the hash value directly.
  if (length > value.size()) {
    // Longer keys than the hash: the hash value xored into 64 bytes of 0x36 and of 0x5C, each
    // hashed again, the two results one after the other.
    const EVP_MD* md = DigestOf(base->algId);
    material.clear();
    for (uint8_t fill : {uint8_t(0x36), uint8_t(0x5C)}) {
      std::vector<uint8_t> buffer(64, fill);
      // Only as many bytes as the hash value has are changed; the rest of the 64 keep the fill
      // byte.
      for (size_t i = 0; i < value.size() && i < buffer.size(); ++i) buffer[i] ^= value[i];
      uint8_t out[EVP_MAX_MD_SIZE];
      unsigned int outLength = 0;
      if (EVP_Digest(buffer.data(), buffer.size(), out, &outLength, md, nullptr) != 1)
        return Fail(kNteBadHash);
      material.insert(material.end(), out, out + outLength);
    }
    // Two digests are all the material there is, so a key longer than twice the digest size cannot
    // be made.
    if (length > material.size()) return Fail(kNteBadLen);
  }
  material.resize(length);
  *key =
      AddSymmetricKey(table, provider, algId, std::move(material), (flags & kCryptExportable) != 0);
  return true;
}

// Reads the blobs that ExportKey writes. The eight-byte header has the type at offset 0, the
// version at 1 and the algorithm at 4; what follows depends on the type.
bool ImportKey(Handle provider, const uint8_t* blob, size_t length, Handle wrapKey, uint32_t flags,
               Handle* key) {
  if (!key) return Fail(kErrorInvalidParameter);
  *key = 0;
  HandleTable& table = HandleTable::Instance();
  auto guard = table.Lock();
  Provider* prov = table.FindProvider(provider);
  if (!prov) return Fail(kNteBadUid);
  if (!blob || length < 8) return Fail(kNteBadData);
  if (blob[1] != 2) return Fail(kNteBadVer);
  uint8_t type = blob[0];
  uint32_t algId = GetLe32(blob + 4);
  bool exportable = (flags & kCryptExportable) != 0;
  if (type == kPublicKeyBlob || type == kPrivateKeyBlob) {
    if (wrapKey != 0) return Fail(kNteBadFlags);
    if (!IsRsaAlg(algId)) return Fail(kNteBadAlgId);
    bool hasPrivate = false;
    uint32_t blobAlg = 0;
    RsaKeyPair pair;
    pair.pkey = RsaFromBlob(blob, length, &hasPrivate, &blobAlg);
    if (!pair.pkey) return Fail(kNteBadData);
    pair.algId = algId;
    pair.exportable = exportable;
    // Only a full pair replaces the one in the container slot. A public key gets a handle and
    // leaves the container as it was.
    if (hasPrivate) prov->keys->Slot(SpecOfRsaAlg(algId)) = pair;
    *key = AddRsaKey(table, provider, pair, hasPrivate);
    return true;
  }
  if (type == kSimpleBlob || type == kPlaintextKeyBlob) {
    if (!IsSymmetricAlg(algId) || !ProviderAccepts(prov->type, algId)) return Fail(kNteBadAlgId);
    std::vector<uint8_t> secret;
    if (type == kPlaintextKeyBlob) {
      // The header's 8 bytes and the 4 of the size field must be there before the size is read.
      if (length < 12) return Fail(kNteBadData);
      uint32_t size = GetLe32(blob + 8);
      // The subtraction cannot wrap, because length is at least 12 here, whereas adding 12 to a
      // size taken from the blob could wrap where size_t has 32 bits. Bytes after the key are
      // ignored.
      if (size > length - 12) return Fail(kNteBadData);
      secret.assign(blob + 12, blob + 12 + size);
    } else {
      Key* wrap = table.FindKey(wrapKey);
      // Unwrapping needs the private half, while ExportKey wraps with the public one alone.
      if (!wrap || !wrap->pkey || !wrap->hasPrivate) return Fail(kNteBadKey);
      if (length < 12) return Fail(kNteBadData);
      // The wrapped key is the PKCS#1 type 2 block, least significant byte first.
      std::vector<uint8_t> block(blob + 12, blob + length);
      std::reverse(block.begin(), block.end());
      // The size is compared first, so the private key operation runs only on a block exactly as
      // long as the modulus.
      if (block.size() != static_cast<size_t>(EVP_PKEY_get_size(wrap->pkey.get())) ||
          !RsaDecryptType2(wrap->pkey.get(), block.data(), block.size(), &secret))
        return Fail(kNteBadData);
    }
    size_t standard = SymmetricKeyLength(algId);
    bool variable = algId == kCalgRc2 || algId == kCalgRc4;
    // RC2 and RC4 take from 1 to 16 bytes here; other algorithms must match their standard length
    // exactly.
    if (secret.empty() || (variable ? secret.size() > 16 : secret.size() != standard))
      return Fail(kNteBadData);
    *key = AddSymmetricKey(table, provider, algId, std::move(secret), exportable);
    return true;
  }
  return Fail(kNteBadType);
}

// Builds the whole blob first and leaves the size query and the short buffer to CopyParam, so a
// size query goes through the same checks as a real export.
bool ExportKey(Handle key, Handle wrapKey, uint32_t blobType, uint32_t flags, uint8_t* blob,
               uint32_t* length) {
  HandleTable& table = HandleTable::Instance();
  auto guard = table.Lock();
  Key* object = table.FindKey(key);
  if (!object) return Fail(kNteBadKey);
  if (flags != 0) return Fail(kNteBadFlags);
  std::vector<uint8_t> out;
  if (blobType == kPublicKeyBlob || blobType == kPrivateKeyBlob) {
    if (!object->pkey) return Fail(kNteBadKey);
    if (wrapKey != 0) return Fail(kNteBadKey);
    bool withPrivate = blobType == kPrivateKeyBlob;
    // A public blob can be had from any RSA key; the exportable mark guards only the private half
    // and symmetric secrets.
    if (withPrivate && (!object->hasPrivate || !object->exportable)) return Fail(kNteBadKeyState);
    out = RsaToBlob(object->pkey.get(), withPrivate, object->algId);
    if (out.empty()) return Fail(kNteBadKey);
  } else if (blobType == kSimpleBlob || blobType == kPlaintextKeyBlob) {
    if (object->secret.empty()) return Fail(kNteBadKey);
    if (!object->exportable) return Fail(kNteBadKeyState);
    // Type, version 2, two zero bytes, and four bytes of room that the next line fills with the
    // algorithm.
    out = {static_cast<uint8_t>(blobType), 2, 0, 0, 0, 0, 0, 0};
    PutLe32(out.data() + 4, object->algId);
    if (blobType == kPlaintextKeyBlob) {
      out.resize(12);
      PutLe32(out.data() + 8, static_cast<uint32_t>(object->secret.size()));
      out.insert(out.end(), object->secret.begin(), object->secret.end());
    } else {
      Key* wrap = table.FindKey(wrapKey);
      if (!wrap || !wrap->pkey) return Fail(kNteBadKey);
      std::vector<uint8_t> block;
      // The padding is random, so a size query and the export after it produce different bytes but
      // the same size: 12 + 128 = 140 for a 1024-bit wrapping key.
      if (!RsaEncryptType2(wrap->pkey.get(), object->secret.data(), object->secret.size(), &block))
        return Fail(kNteBadKey);
      out.resize(12);
      // This field names the wrapping key's algorithm, where a plaintext blob has the secret's
      // size.
      PutLe32(out.data() + 8, wrap->algId);
      // The helper returns the block most significant byte first, and the blob stores it the other
      // way round; ImportKey turns it back.
      out.insert(out.end(), block.rbegin(), block.rend());
    }
  } else {
    return Fail(kNteBadType);
  }
  return CopyParam(out.data(), static_cast<uint32_t>(out.size()), blob, length);
}

// Most parameters end as one 32-bit word written at the bottom; the IV and the salt are byte
// strings and return from inside the switch.
bool GetKeyParam(Handle key, uint32_t param, uint8_t* data, uint32_t* length, uint32_t flags) {
  HandleTable& table = HandleTable::Instance();
  auto guard = table.Lock();
  Key* object = table.FindKey(key);
  if (!object) return Fail(kNteBadKey);
  if (flags != 0) return Fail(kNteBadFlags);
  bool rsa = object->pkey != nullptr;
  uint32_t word = 0;
  switch (param) {
    case kKpAlgId:
      word = object->algId;
      break;
    case kKpKeyLen:
      // The RSA length is that of the modulus in bits; a 16-byte secret gives 128.
      word = rsa ? RsaBits(object->pkey.get()) : static_cast<uint32_t>(object->secret.size() * 8);
      break;
    case kKpBlockLen:
      word = rsa ? RsaBits(object->pkey.get())
                 : static_cast<uint32_t>(SymmetricBlockLength(object->algId) * 8);
      break;
    case kKpPermissions:
      word = object->permissions;
      break;
    case kKpIv:
    case kKpSalt:
      // An IV exists only for block ciphers. A salt that was never set is returned as a value of
      // length zero.
      if (rsa || (param == kKpIv && object->iv.empty())) return Fail(kNteBadType);
      return param == kKpIv ? CopyParam(object->iv.data(), static_cast<uint32_t>(object->iv.size()),
                                        data, length)
                            : CopyParam(object->salt.data(),
                                        static_cast<uint32_t>(object->salt.size()), data, length);
    case kKpPadding:
    case kKpMode:
    case kKpModeBits:
      if (rsa || SymmetricBlockLength(object->algId) == 0) return Fail(kNteBadType);
      // The padding and the feedback width are constants, and SetKeyParam accepts no other values
      // for them; only the mode is stored with the key.
      word = param == kKpPadding ? 1 /*PKCS#5*/ : param == kKpMode ? object->mode : 8;
      break;
    case kKpEffectiveKeyLen:
      if (object->algId != kCalgRc2) return Fail(kNteBadType);
      word = object->effectiveBits;
      break;
    default:
      return Fail(kNteBadType);
  }
  uint8_t bytes[4];
  PutLe32(bytes, word);
  return CopyParam(bytes, 4, data, length);
}

// Changes to the IV, salt, mode or effective length also drop the cipher in progress, which was
// set up with the old values and must not be carried on with them.
bool SetKeyParam(Handle key, uint32_t param, const uint8_t* data, uint32_t length, uint32_t flags) {
  HandleTable& table = HandleTable::Instance();
  auto guard = table.Lock();
  Key* object = table.FindKey(key);
  if (!object) return Fail(kNteBadKey);
  if (flags != 0) return Fail(kNteBadFlags);
  if (!data && length != 0) return Fail(kErrorInvalidParameter);
  size_t block = SymmetricBlockLength(object->algId);
  bool symmetric = object->pkey == nullptr;
  // Reads the first four bytes and ignores the rest; fewer than four make it fail. A null data
  // pointer cannot get past the length test, because it was refused above unless the length is 0.
  auto word = [&](uint32_t* value) {
    if (length < 4) return false;
    *value = GetLe32(data);
    return true;
  };
  uint32_t value = 0;
  switch (param) {
    case kKpIv:
      // The length is the caller's, so it must cover a whole block before the block is copied;
      // bytes beyond the block are ignored.
      if (!symmetric || block == 0 || length < block) return Fail(kNteBadData);
      object->iv.assign(data, data + block);
      object->stream.reset();
      return true;
    case kKpSalt:
    case kKpSaltEx:
      if (!symmetric) return Fail(kNteBadType);
      object->salt.assign(data, data + length);
      object->stream.reset();
      return true;
    case kKpMode:
      if (!symmetric || block == 0 || !word(&value)) return Fail(kNteBadData);
      if (value != kModeCbc && value != kModeEcb && value != kModeCfb) return Fail(kNteBadData);
      object->mode = value;
      object->stream.reset();
      return true;
    case kKpPadding:
      // PKCS#5 is the one padding there is.
      if (!word(&value) || value != 1) return Fail(kNteBadData);
      return true;
    case kKpModeBits:
      if (!word(&value) || value != 8) return Fail(kNteBadData);
      return true;
    case kKpPermissions:
      if (!word(&value)) return Fail(kNteBadData);
      object->permissions = value;
      return true;
    case kKpEffectiveKeyLen:
      if (object->algId != kCalgRc2 || !word(&value) || value < 40 || value > 1024)
        return Fail(kNteBadData);
      object->effectiveBits = value;
      object->stream.reset();
      return true;
    default:
      return Fail(kNteBadType);
  }
}

bool DestroyKey(Handle key) {
  HandleTable& table = HandleTable::Instance();
  auto guard = table.Lock();
  Key* object = table.FindKey(key);
  if (!object) return Fail(kNteBadKey);
  // The secret is wiped before Remove frees its buffer. For an RSA key Remove drops only this
  // handle's reference to the pair.
  if (!object->secret.empty()) OPENSSL_cleanse(object->secret.data(), object->secret.size());
  table.Remove(key);
  return true;
}

// Signs with the pair in the container of the provider that made the hash, so that provider must
// still be open. The signature comes out least significant byte first.
bool SignHash(Handle hash, uint32_t keySpec, uint32_t flags, uint8_t* signature, uint32_t* length) {
  HandleTable& table = HandleTable::Instance();
  auto guard = table.Lock();
  Hash* object = table.FindHash(hash);
  if (!object) return Fail(kNteBadHash);
  if ((flags & ~kCryptNoHashOid) != 0) return Fail(kNteBadFlags);
  Provider* prov = table.FindProvider(object->provider);
  if (!prov) return Fail(kNteBadUid);
  if (keySpec != kAtSignature && keySpec != kAtKeyExchange) return Fail(kNteBadKey);
  const RsaKeyPair& pair = prov->keys->Slot(keySpec);
  if (!pair.pkey) return Fail(kNteNoKey);
  uint32_t size = static_cast<uint32_t>(EVP_PKEY_get_size(pair.pkey.get()));
  // The signature is as long as the modulus, so its size is known without signing. Returning here
  // leaves the hash open; the null value is never read, because CopyParam copies nothing in these
  // cases.
  if (!signature || !length || *length < size) return CopyParam(nullptr, size, signature, length);
  std::vector<uint8_t> out;
  // The digest type is taken from the hash's context and selects the DigestInfo prefix, unless the
  // flag asks for the bare digest.
  if (!RsaSignDigest(pair.pkey.get(), EVP_MD_CTX_get0_md(object->ctx.get()), FinishHash(*object),
                     (flags & kCryptNoHashOid) == 0, &out))
    return Fail(kNteBadKey);
  return CopyParam(out.data(), static_cast<uint32_t>(out.size()), signature, length);
}

// Takes the key from a handle and not from a container slot, so an imported public key is enough.
// The check finishes the hash.
bool VerifySignature(Handle hash, const uint8_t* signature, uint32_t length, Handle publicKey,
                     uint32_t flags) {
  HandleTable& table = HandleTable::Instance();
  auto guard = table.Lock();
  Hash* object = table.FindHash(hash);
  if (!object) return Fail(kNteBadHash);
  Key* key = table.FindKey(publicKey);
  if (!key || !key->pkey) return Fail(kNteBadKey);
  if ((flags & ~kCryptNoHashOid) != 0) return Fail(kNteBadFlags);
  if (!signature && length != 0) return Fail(kErrorInvalidParameter);
  // A null signature of length 0 becomes an empty vector, which the verifier refuses because its
  // size is not that of the modulus.
  std::vector<uint8_t> given(signature, signature + length);
  bool good = RsaVerifyDigest(key->pkey.get(), EVP_MD_CTX_get0_md(object->ctx.get()),
                              FinishHash(*object), (flags & kCryptNoHashOid) == 0, given);
  return good ? true : Fail(kNteBadSignature);
}

// Generates a normal pair, exports it, sets its exponents to one in the blob and imports the
// result. With such a key the RSA operation is the identity, so a wrapped key block holds its
// padded content unchanged. No lock is taken here: the steps lock the table themselves, and its
// mutex is not recursive.
bool CreatePrivateExponentOneKey(Handle provider, uint32_t keySpec, uint32_t flags, Handle* key) {
  if (keySpec != kAtKeyExchange && keySpec != kAtSignature) return Fail(kNteBadAlgId);
  Handle generated = 0;
  // The export below needs an exportable key, so the flag is added whatever the caller passed.
  if (!GenKey(provider, keySpec, flags | kCryptExportable, &generated)) return false;
  uint32_t size = 0;
  // The first call only asks for the size, and the second fills a buffer of exactly that size.
  bool done = ExportKey(generated, 0, kPrivateKeyBlob, 0, nullptr, &size);
  std::vector<uint8_t> blob(size, 0);
  done = done && ExportKey(generated, 0, kPrivateKeyBlob, 0, blob.data(), &size);
  // Closes only the temporary handle. GenKey also put the pair into the container slot, where it
  // stays until the import below replaces it.
  DestroyKey(generated);
  if (!done) return false;
  if (!MakeExponentOneBlob(blob.data(), blob.size())) return Fail(kNteBadKey);
  // The flags are 0, so the resulting key is not exportable even though the temporary one was.
  done = ImportKey(provider, blob.data(), blob.size(), 0, 0, key);
  OPENSSL_cleanse(blob.data(), blob.size());
  return done;
}

}  // namespace PlatformCrypto
