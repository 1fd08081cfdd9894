// The compound functions of vell.crypto: signature key pairs, signing and verifying data with
// a temporary provider, public keys in their X.509 form, CRC-32.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "PlatformCrypto.h"
#include "PlatformLastError.h"
#include "platform/crypto/VellCryptoFunctions.h"
#include "platform/crypto/VellCryptoObjects.h"

namespace {

using PlatformCrypto::Handle;

// Makes RSA signature key pairs, signs and verifies data over its MD5 hash, rewraps public keys
// and computes CRC-32. Signing and verifying share PrepareMd5, which acquires a provider, creates
// the hash, imports the key blob and hashes the data, in that order. A local Scratch owns these
// handles, so an early return needs no cleanup of its own. The key conversion and the CRC use no
// provider.
constexpr const char* kEnhancedProvider = "Microsoft Enhanced Cryptographic Provider v1.0";

// The temporary provider and what was made on it, released on every path.
class Scratch {
 public:
  // Hashes and keys go before the provider they were made on. A provider of 0 was never acquired
  // and is not released.
  ~Scratch() {
    for (Handle hash : m_hashes) PlatformCrypto::DestroyHash(hash);
    for (Handle key : m_keys) PlatformCrypto::DestroyKey(key);
    if (m_prov != 0) PlatformCrypto::ReleaseContext(m_prov, 0);
  }
  // Call it once per Scratch: a second success would overwrite m_prov, and the first provider
  // would not be released.
  bool Acquire() {
    return PlatformCrypto::AcquireContext(&m_prov, nullptr, kEnhancedProvider,
                                          PlatformCrypto::kProvRsaFull,
                                          PlatformCrypto::kCryptVerifyContext);
  }
  Handle Prov() const { return m_prov; }
  // From here on the Scratch destroys the key, so the caller must not. Pass a handle only after
  // the call that made it has succeeded.
  Handle Keep(Handle key) {
    m_keys.push_back(key);
    return key;
  }
  Handle KeepHash(Handle hash) {
    m_hashes.push_back(hash);
    return hash;
  }

 private:
  Handle m_prov = 0;
  std::vector<Handle> m_keys;
  std::vector<Handle> m_hashes;
};

PyObject* Export(Handle key, uint32_t type) {
  uint32_t size = 0;
  // With no buffer the first call reports the size; the second writes straight into a new bytes
  // object that nobody else can see yet.
  if (!PlatformCrypto::ExportKey(key, 0, type, 0, nullptr, &size))
    return VellCryptoRaise("CryptExportKey");
  PyObject* out = PyBytes_FromStringAndSize(nullptr, size);
  if (out == nullptr) return nullptr;
  if (!PlatformCrypto::ExportKey(key, 0, type, 0,
                                 reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(out)), &size)) {
    Py_DECREF(out);
    return VellCryptoRaise("CryptExportKey");
  }
  // The second call may write fewer bytes than announced. If the resize fails it sets out to null
  // and raises, so returning out is right in both cases.
  if (size != PyBytes_GET_SIZE(out)) _PyBytes_Resize(&out, size);
  return out;
}

// MD5 of data on the scratch provider, with the key blob imported there; false with the
// exception set.
bool PrepareMd5(Scratch& scratch, const char* data, Py_ssize_t length, const char* blob,
                Py_ssize_t blobLength, Handle* hash, Handle* key) {
  // VellCryptoRaise sets the exception; the comma drops its result and returns false.
  if (!scratch.Acquire()) return VellCryptoRaise("CryptAcquireContext"), false;
  if (!PlatformCrypto::CreateHash(scratch.Prov(), PlatformCrypto::kCalgMd5, 0, 0, hash))
    return VellCryptoRaise("CryptCreateHash"), false;
  // Handed over at once, so that a failure in the import below still destroys the hash.
  scratch.KeepHash(*hash);
  if (!PlatformCrypto::ImportKey(scratch.Prov(), reinterpret_cast<const uint8_t*>(blob),
                                 static_cast<size_t>(blobLength), 0, 0, key))
    return VellCryptoRaise("CryptImportKey"), false;
  scratch.Keep(*key);
  if (!PlatformCrypto::HashData(*hash, reinterpret_cast<const uint8_t*>(data),
                                static_cast<size_t>(length), 0))
    return VellCryptoRaise("CryptHashData"), false;
  return true;
}

}  // namespace

PyObject* PyGenSignatureKeyPair(PyObject*, PyObject* args) {
  if (!PyArg_ParseTuple(args, ":GetSignatureKeyPair")) return nullptr;
  Scratch scratch;
  if (!scratch.Acquire()) return VellCryptoRaise("CryptAcquireContext");
  Handle key = 0;
  if (!PlatformCrypto::GenKey(scratch.Prov(), PlatformCrypto::kAtSignature, 0x04004000, &key))
    return VellCryptoRaise("CryptGenKey");
  scratch.Keep(key);
  PyObject* priv = Export(key, PlatformCrypto::kPrivateKeyBlob);
  if (priv == nullptr) return nullptr;
  PyObject* pub = Export(key, PlatformCrypto::kPublicKeyBlob);
  if (pub == nullptr) {
    Py_DECREF(priv);
    return nullptr;
  }
  // N passes both references to the tuple without adding any. The public key comes first, although
  // the private one was exported first.
  return Py_BuildValue("(NN)", pub, priv);
}

PyObject* PySignData(PyObject*, PyObject* args) {
  const char* data = nullptr;
  Py_ssize_t length = 0;
  const char* blob = nullptr;
  Py_ssize_t blobLength = 0;
  // "s#" accepts str or bytes, with NULs inside, and writes a Py_ssize_t length because
  // PY_SSIZE_T_CLEAN is defined before Python.h.
  if (!PyArg_ParseTuple(args, "s#s#:SignData", &data, &length, &blob, &blobLength)) return nullptr;
  Scratch scratch;
  Handle hash = 0;
  Handle key = 0;
  if (!PrepareMd5(scratch, data, length, blob, blobLength, &hash, &key)) return nullptr;
  uint32_t size = 0;
  // No key handle is passed: the signing key is named by kAtSignature on the provider, so
  // PrepareMd5 must have imported the blob first. This call asks for the size and the next one
  // signs.
  if (!PlatformCrypto::SignHash(hash, PlatformCrypto::kAtSignature, 0, nullptr, &size))
    return VellCryptoRaise("CryptSignHash");
  std::vector<uint8_t> signature(size);
  if (!PlatformCrypto::SignHash(hash, PlatformCrypto::kAtSignature, 0, signature.data(), &size))
    return VellCryptoRaise("CryptSignHash");
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(signature.data()), size);
}

PyObject* PyVerifySignature(PyObject*, PyObject* args) {
  const char* data = nullptr;
  Py_ssize_t length = 0;
  const char* signature = nullptr;
  Py_ssize_t signatureLength = 0;
  const char* blob = nullptr;
  Py_ssize_t blobLength = 0;
  if (!PyArg_ParseTuple(args, "s#s#s#:VerifyDataHash", &data, &length, &signature, &signatureLength,
                        &blob, &blobLength))
    return nullptr;
  Scratch scratch;
  Handle hash = 0;
  Handle key = 0;
  if (!PrepareMd5(scratch, data, length, blob, blobLength, &hash, &key)) return nullptr;
  // The length is passed on as 32 bits; a longer one is refused here, since the cast would cut it
  // short.
  if (signatureLength > UINT32_MAX) return PyErr_NoMemory();
  if (PlatformCrypto::VerifySignature(hash, reinterpret_cast<const uint8_t*>(signature),
                                      static_cast<uint32_t>(signatureLength), key, 0))
    Py_RETURN_TRUE;
  // The last error is read before any other call can replace it. A signature that does not match
  // is a plain False; other failures, such as a key that cannot be used, raise.
  if (PlatformGetLastError() == PlatformCrypto::kNteBadSignature) Py_RETURN_FALSE;
  return VellCryptoRaise("CryptVerifySignature");
}

PyObject* PyCrc32(PyObject*, PyObject* args) {
  const char* data = nullptr;
  Py_ssize_t length = 0;
  int start = 1;
  if (!PyArg_ParseTuple(args, "s#|i", &data, &length, &start)) return nullptr;
  // A negative start, such as an earlier result, becomes its 32-bit pattern again, so a CRC can be
  // carried on: "b" started with the result for "a" equals "ab" in one call. Empty data returns
  // start unchanged.
  uLong crc = static_cast<uint32_t>(start);
  // zlib takes at most 4 GiB - 1 a call.
  while (length > 0) {
    // At most 1 GiB a round, which fits uInt: 2.5 GiB takes three rounds of 1, 1 and 0.5 GiB.
    auto piece = static_cast<uInt>(std::min<Py_ssize_t>(length, 1 << 30));
    crc = crc32(crc, reinterpret_cast<const Bytef*>(data), piece);
    data += piece;
    length -= piece;
  }
  // The result is a signed 32-bit number, so 0xFFFFFFFF is returned as -1.
  return PyLong_FromLong(static_cast<int32_t>(static_cast<uint32_t>(crc)));
}

PyObject* PyPublicKeyBlobToX509Blob(PyObject*, PyObject* args) {
  PyObject* input = nullptr;
  // Parsed twice: first as the object, to be able to return it as it is, then as its bytes.
  if (!PyArg_ParseTuple(args, "O:PublicKeyBlobToX509Blob", &input)) return nullptr;
  const char* blob = nullptr;
  Py_ssize_t length = 0;
  if (!PyArg_ParseTuple(args, "s#:PublicKeyBlobToX509Blob", &blob, &length)) return nullptr;
  const auto* bytes = reinterpret_cast<const uint8_t*>(blob);
  // Input already in the wanted form comes back as the same object with a new reference.
  if (PlatformCrypto::DecodesAsSubjectPublicKeyInfo(bytes, static_cast<size_t>(length)))
    return Py_NewRef(input);
  std::vector<uint8_t> rsaKey;
  // Two more forms are tried, a key blob and then a bare RSA public key. Both leave RSA DER in
  // rsaKey, so one conversion below serves them; input that fits neither is a ValueError.
  if (!PlatformCrypto::PublicKeyBlobToRsaDer(bytes, static_cast<size_t>(length), &rsaKey)) {
    if (!PlatformCrypto::DecodesAsRsaPublicKey(bytes, static_cast<size_t>(length))) {
      PyErr_SetString(PyExc_ValueError, "Blob is not a recognized keyblob format");
      return nullptr;
    }
    rsaKey.assign(bytes, bytes + length);
  }
  std::vector<uint8_t> info;
  if (!PlatformCrypto::RsaDerToSubjectPublicKeyInfo(rsaKey.data(), rsaKey.size(), &info))
    return VellCryptoRaise("CryptEncodeObject");
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(info.data()),
                                   static_cast<Py_ssize_t>(info.size()));
}
