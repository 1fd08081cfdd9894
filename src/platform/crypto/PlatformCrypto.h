// Providers, keys and hashes behind 32-bit handles, shaped after the calls scripts and the
// signed manifest make, over OpenSSL 3 EVP. Every function returns false on failure with the
// thread's last error set to its Windows code (NTE_*, ERROR_MORE_DATA for a short buffer).
// Blobs and signatures keep CryptoAPI's layouts: little-endian integers, signatures least
// significant byte first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace PlatformCrypto {

using Handle = uint32_t;

// Provider types, algorithm identifiers, blob types and flags with their CryptoAPI values.
enum : uint32_t {
  kProvRsaFull = 1,
  kProvRsaAes = 24,

  kCalgMd2 = 0x8001,
  kCalgMd4 = 0x8002,
  kCalgMd5 = 0x8003,
  kCalgSha1 = 0x8004,
  kCalgHmac = 0x8009,
  kCalgSha256 = 0x800C,
  kCalgSha384 = 0x800D,
  kCalgSha512 = 0x800E,
  kCalgRsaSign = 0x2400,
  kCalgRsaKeyx = 0xA400,
  kCalgDes = 0x6601,
  kCalgRc2 = 0x6602,
  kCalg3Des = 0x6603,
  kCalg3Des112 = 0x6609,
  kCalgAes128 = 0x660E,
  kCalgAes192 = 0x660F,
  kCalgAes256 = 0x6610,
  kCalgRc4 = 0x6801,

  kSimpleBlob = 1,
  kPublicKeyBlob = 6,
  kPrivateKeyBlob = 7,
  kPlaintextKeyBlob = 8,

  kAtKeyExchange = 1,
  kAtSignature = 2,

  kCryptExportable = 0x1,
  kCryptVerifyContext = 0xF0000000,
  kCryptNewKeyset = 0x8,
  kCryptDeleteKeyset = 0x10,
  kCryptNoHashOid = 0x1,

  kHpAlgId = 1,
  kHpHashVal = 2,
  kHpHashSize = 4,

  kKpIv = 1,
  kKpSalt = 2,
  kKpPadding = 3,
  kKpMode = 4,
  kKpModeBits = 5,
  kKpPermissions = 6,
  kKpAlgId = 7,
  kKpBlockLen = 8,
  kKpKeyLen = 9,
  kKpSaltEx = 10,
  kKpEffectiveKeyLen = 19,

  kModeCbc = 1,
  kModeEcb = 2,
  kModeOfb = 3,
  kModeCfb = 4,
};

// Windows codes the layer sets.
enum : uint32_t {
  kErrorInvalidHandle = 6,
  kErrorInvalidParameter = 87,
  kErrorMoreData = 234,
  kNteBadUid = 0x80090001,
  kNteBadHash = 0x80090002,
  kNteBadKey = 0x80090003,
  kNteBadLen = 0x80090004,
  kNteBadData = 0x80090005,
  kNteBadSignature = 0x80090006,
  kNteBadVer = 0x80090007,
  kNteBadAlgId = 0x80090008,
  kNteBadFlags = 0x80090009,
  kNteBadType = 0x8009000A,
  kNteBadKeyState = 0x8009000B,
  kNteBadHashState = 0x8009000C,
  kNteNoKey = 0x8009000D,
  kNteNoMemory = 0x8009000E,
  kNteExists = 0x8009000F,
  kNtePerm = 0x80090010,
  kNteBadProvType = 0x80090014,
  kNteBadPublicKey = 0x80090015,
  kNteBadKeyset = 0x80090016,
  kNteBadKeysetParam = 0x8009001F,
};

// Providers. Key containers live in memory for the life of the process, never on disk; a
// null or empty container name is the default container. With kCryptDeleteKeyset the
// container is removed and *provider stays 0.
bool AcquireContext(Handle* provider, const char* container, const char* providerName,
                    uint32_t providerType, uint32_t flags);
bool ReleaseContext(Handle provider, uint32_t flags);
// Random bytes into buffer (its first bytes may be a seed; they are replaced).
bool GenRandom(Handle provider, size_t length, uint8_t* buffer);

// Hashes. key is 0 (keyed hashes are refused: nothing can give them their inner algorithm).
bool CreateHash(Handle provider, uint32_t algId, Handle key, uint32_t flags, Handle* hash);
bool DuplicateHash(Handle hash, Handle* copy);
bool HashData(Handle hash, const uint8_t* data, size_t length, uint32_t flags);
bool HashSessionKey(Handle hash, Handle key, uint32_t flags);
// The size query form: data null gives the needed size in *length.
bool GetHashParam(Handle hash, uint32_t param, uint8_t* data, uint32_t* length, uint32_t flags);
bool DestroyHash(Handle hash);

// Keys.
bool GenKey(Handle provider, uint32_t algId, uint32_t flags, Handle* key);
bool GetUserKey(Handle provider, uint32_t keySpec, Handle* key);
bool DeriveKey(Handle provider, uint32_t algId, Handle hash, uint32_t flags, Handle* key);
bool ImportKey(Handle provider, const uint8_t* blob, size_t length, Handle wrapKey, uint32_t flags,
               Handle* key);
bool ExportKey(Handle key, Handle wrapKey, uint32_t blobType, uint32_t flags, uint8_t* blob,
               uint32_t* length);
bool GetKeyParam(Handle key, uint32_t param, uint8_t* data, uint32_t* length, uint32_t flags);
bool SetKeyParam(Handle key, uint32_t param, const uint8_t* data, uint32_t length, uint32_t flags);
bool DestroyKey(Handle key);

// Signatures over a hash (which is finished by them).
bool SignHash(Handle hash, uint32_t keySpec, uint32_t flags, uint8_t* signature, uint32_t* length);
bool VerifySignature(Handle hash, const uint8_t* signature, uint32_t length, Handle publicKey,
                     uint32_t flags);

// Ciphers in place: *length bytes of data in a buffer of capacity bytes; data null is the
// size query. hash, when not 0, is fed the plain text.
bool Encrypt(Handle key, Handle hash, bool final, uint32_t flags, uint8_t* data, uint32_t* length,
             uint32_t capacity);
bool Decrypt(Handle key, Handle hash, bool final, uint32_t flags, uint8_t* data, uint32_t* length);

// A key whose private exponents are all one: a key imported under it is taken in plain.
bool CreatePrivateExponentOneKey(Handle provider, uint32_t keySpec, uint32_t flags, Handle* key);
// The rewrite of a private-key blob that makes its exponents one.
bool MakeExponentOneBlob(uint8_t* blob, size_t length);

// Live handles of the table (for tests of the release paths).
size_t LiveHandleCount();

}  // namespace PlatformCrypto

namespace PlatformCrypto {

// The text forms of binary data, with CryptoAPI's flag values.
enum : uint32_t {
  kStringBase64Header = 0,
  kStringBase64 = 1,
  kStringBinary = 2,
  kStringBase64RequestHeader = 3,
  kStringHex = 4,
  kStringHexAscii = 5,
  kStringBase64Any = 6,
  kStringAny = 7,
  kStringHexAny = 8,
  kStringBase64X509CrlHeader = 9,
  kStringHexAddr = 10,
  kStringHexAsciiAddr = 11,
};

// Base64 in lines of 64 ending CR LF (with the header lines for the header forms); hex as 16
// bytes a line, a second blank after the eighth, with the offset and the printable bytes in
// the forms that name them.
bool BinaryToString(const uint8_t* data, size_t length, uint32_t flags, std::string* text);
// The reverse; *skipped counts the characters before the data (a header), *usedFlags says
// which form was found (for the "any" forms).
bool StringToBinary(const char* text, size_t length, uint32_t flags, std::string* data,
                    uint32_t* skipped, uint32_t* usedFlags);

}  // namespace PlatformCrypto

namespace PlatformCrypto {

// DER forms of RSA public keys. Every decode consumes its whole input.
// A SubjectPublicKeyInfo (X.509 public key info).
bool DecodesAsSubjectPublicKeyInfo(const uint8_t* der, size_t length);
// A PKCS#1 RSAPublicKey.
bool DecodesAsRsaPublicKey(const uint8_t* der, size_t length);
// A public-key blob as a PKCS#1 RSAPublicKey.
bool PublicKeyBlobToRsaDer(const uint8_t* blob, size_t length, std::vector<uint8_t>* der);
// A PKCS#1 RSAPublicKey wrapped as SubjectPublicKeyInfo (rsaEncryption, NULL parameters).
bool RsaDerToSubjectPublicKeyInfo(const uint8_t* der, size_t length, std::vector<uint8_t>* info);

}  // namespace PlatformCrypto
