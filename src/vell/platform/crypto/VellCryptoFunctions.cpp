// The functions of vell.crypto that stand for one call each of the crypto layer.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstring>
#include <string>
#include <vector>

#include "PlatformCrypto.h"
#include "PlatformLastError.h"
#include "platform/crypto/VellCryptoFunctions.h"
#include "platform/crypto/VellCryptoObjects.h"

namespace {

using PlatformCrypto::Handle;

// Gives Python direct access to the PlatformCrypto calls. Each function unpacks its argument
// tuple, turns wrapper objects into 32-bit handles, makes the call and converts the outcome. A new
// handle goes through Wrap or straight to VellCryptoWrap, and the object made there releases it
// later. A handle of 0 from VellCryptoHandle means a Python exception is already set, so callers
// return null at once. Flags and identifiers are parsed as signed ints and cast to unsigned, which
// keeps their 32 bits. Encryption and decryption share one parser, ParseCipherArgs.
PyObject* Wrap(VellCryptoKind kind, bool ok, Handle handle, const char* name) {
  if (!ok) return VellCryptoRaise(name);
  return VellCryptoWrap(kind, handle);
}

// The size query, then the value into a new byte string cut to its length.
template <typename Call>
PyObject* QueryBytes(Call call, const char* name) {
  uint32_t size = 0;
  // With a null buffer the call only reports the length, so it must accept being made twice with
  // the same inputs.
  if (!call(nullptr, &size)) return VellCryptoRaise(name);
  PyObject* out = PyBytes_FromStringAndSize(nullptr, size);
  if (out == nullptr) return nullptr;
  // Here size goes in as the capacity of the buffer and comes back as the number of bytes written.
  if (!call(reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(out)), &size)) {
    Py_DECREF(out);
    return VellCryptoRaise(name);
  }
  // The second length may be smaller than the first. If the resize fails it sets out to null with
  // an exception pending, so returning out is right in both cases.
  if (size != PyBytes_GET_SIZE(out)) _PyBytes_Resize(&out, size);
  return out;
}

// Reads the first four bytes with the lowest first: 01 66 00 00 gives 0x6601. The vector must hold
// at least four bytes; both callers test the reported length before they come here.
uint32_t Word(const std::vector<uint8_t>& bytes) {
  return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 |
         uint32_t(bytes[3]) << 24;
}

}  // namespace

// The container and provider names may be None, which arrives as a null pointer. Flags are
// optional and default to 0.
PyObject* PyCryptAcquireContext(PyObject*, PyObject* args) {
  const char* container = nullptr;
  const char* providerName = nullptr;
  int providerType = 0;
  int flags = 0;
  if (!PyArg_ParseTuple(args, "zzi|i:CryptAquireContext", &container, &providerName, &providerType,
                        &flags))
    return nullptr;
  Handle prov = 0;
  // CRYPT_VERIFYCONTEXT reaches Python as -268435456; the cast to uint32_t turns it back into
  // 0xF0000000.
  if (!PlatformCrypto::AcquireContext(&prov, container, providerName,
                                      static_cast<uint32_t>(providerType),
                                      static_cast<uint32_t>(flags)))
    return VellCryptoRaise("CryptAcquireContext");
  // Deleting a key set leaves no context to own, so the value in prov is not wrapped and the
  // caller gets None.
  if ((static_cast<uint32_t>(flags) & PlatformCrypto::kCryptDeleteKeyset) != 0) Py_RETURN_NONE;
  return VellCryptoWrap(VellCryptoKind::Provider, prov);
}

PyObject* PyCryptGenKey(PyObject*, PyObject* args) {
  PyObject* prov = nullptr;
  int algId = 0;
  int flags = 0;
  if (!PyArg_ParseTuple(args, "O!i|i:CryptGenKey", VellCryptProvType(), &prov, &algId, &flags))
    return nullptr;
  Handle provider = VellCryptoHandle(prov);
  // The provider object was released earlier; VellCryptoHandle has set the ValueError.
  if (provider == 0) return nullptr;
  Handle key = 0;
  bool ok = PlatformCrypto::GenKey(provider, static_cast<uint32_t>(algId),
                                   static_cast<uint32_t>(flags), &key);
  return Wrap(VellCryptoKind::Key, ok, key, "CryptGenKey");
}

PyObject* PyCryptGenPrivateExponentOneKey(PyObject*, PyObject* args) {
  PyObject* prov = nullptr;
  int keySpec = 0;
  int flags = 0;
  if (!PyArg_ParseTuple(args, "O!i|i:CryptGenPrivateExponentOneKey", VellCryptProvType(), &prov,
                        &keySpec, &flags))
    return nullptr;
  Handle provider = VellCryptoHandle(prov);
  if (provider == 0) return nullptr;
  Handle key = 0;
  // This goes through the shared helper instead of PlatformCrypto itself, but the key it yields is
  // wrapped and owned like one from CryptGenKey.
  bool ok = CreatePrivateExponentOneKey(provider, static_cast<uint32_t>(keySpec),
                                        static_cast<uint32_t>(flags), &key);
  return Wrap(VellCryptoKind::Key, ok, key, "CryptGenPrivateExponentOneKey");
}

// Returns an int for parameters that are a single 32-bit word and a byte string for the others, so
// the Python type of the result depends on the parameter asked for.
PyObject* PyCryptGetKeyParam(PyObject*, PyObject* args) {
  PyObject* keyObject = nullptr;
  int param = 0;
  int flags = 0;
  if (!PyArg_ParseTuple(args, "O!i|i:CryptGetKeyParam", VellCryptKeyType(), &keyObject, &param,
                        &flags))
    return nullptr;
  Handle key = VellCryptoHandle(keyObject);
  if (key == 0) return nullptr;
  uint32_t size = 0;
  // The first call learns the length, the second fills a vector of that length.
  if (!PlatformCrypto::GetKeyParam(key, static_cast<uint32_t>(param), nullptr, &size,
                                   static_cast<uint32_t>(flags)))
    return VellCryptoRaise("CryptGetKeyParam");
  std::vector<uint8_t> value(size);
  if (!PlatformCrypto::GetKeyParam(key, static_cast<uint32_t>(param), value.data(), &size,
                                   static_cast<uint32_t>(flags)))
    return VellCryptoRaise("CryptGetKeyParam");
  // Drops the tail if the second call wrote less than the first announced; the test for four bytes
  // below relies on the final length.
  value.resize(size);
  using namespace PlatformCrypto;
  bool wordParam = param == kKpPadding || param == kKpMode || param == kKpModeBits ||
                   param == kKpPermissions || param == kKpBlockLen || param == kKpKeyLen ||
                   param == kKpEffectiveKeyLen;
  // Both conditions are needed. A block length stored as 40 00 00 00 becomes the int 64, while a
  // salt that happens to be four bytes long stays a byte string.
  if ((param == kKpAlgId || wordParam) && value.size() == 4)
    return PyLong_FromUnsignedLong(Word(value));
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(value.data()),
                                   static_cast<Py_ssize_t>(value.size()));
}

// Accepts the value as a byte string, passed on unchanged, or as an integer, which is packed into
// four bytes first.
PyObject* PyCryptSetKeyParam(PyObject*, PyObject* args) {
  PyObject* keyObject = nullptr;
  int param = 0;
  PyObject* value = nullptr;
  int flags = 0;
  if (!PyArg_ParseTuple(args, "O!iO|i:CryptSetKeyParam", VellCryptKeyType(), &keyObject, &param,
                        &value, &flags))
    return nullptr;
  Handle key = VellCryptoHandle(keyObject);
  if (key == 0) return nullptr;
  std::string bytes;
  if (PyBytes_Check(value)) {
    bytes.assign(PyBytes_AS_STRING(value), static_cast<size_t>(PyBytes_GET_SIZE(value)));
  } else {
    long number = PyLong_AsLong(value);
    // PyLong_AsLong also returns -1 for a genuine -1, so only a pending exception tells a failure
    // apart.
    if (number == -1 && PyErr_Occurred()) return nullptr;
    // Signed and unsigned spellings of a word are both let in: with a 64-bit long the range runs
    // from -2147483648 to 4294967295.
    if (number < INT32_MIN || number > UINT32_MAX) {
      PyErr_SetString(PyExc_OverflowError, "value does not fit 32 bits");
      return nullptr;
    }
    auto word = static_cast<uint32_t>(number);
    // Lowest byte first, the order Word reads back: CRYPT_MODE_ECB, 2, becomes 02 00 00 00, and -1
    // becomes four FF bytes.
    for (int i = 0; i < 4; ++i) bytes += static_cast<char>(word >> (8 * i));
  }
  // A salt goes in as the extended salt: the same bytes as a data blob.
  uint32_t which =
      param == PlatformCrypto::kKpSalt ? PlatformCrypto::kKpSaltEx : static_cast<uint32_t>(param);
  if (!PlatformCrypto::SetKeyParam(key, which, reinterpret_cast<const uint8_t*>(bytes.data()),
                                   static_cast<uint32_t>(bytes.size()),
                                   static_cast<uint32_t>(flags)))
    return VellCryptoRaise("CryptSetKeyParam");
  Py_RETURN_NONE;
}

// The second argument is the key that wraps the exported one, or None, which is passed on as
// handle 0.
PyObject* PyCryptExportKey(PyObject*, PyObject* args) {
  PyObject* keyObject = nullptr;
  PyObject* wrapObject = nullptr;
  int blobType = 0;
  int flags = 0;
  if (!PyArg_ParseTuple(args, "O!Oi|i:CryptExportKey", VellCryptKeyType(), &keyObject, &wrapObject,
                        &blobType, &flags))
    return nullptr;
  Handle key = VellCryptoHandle(keyObject);
  Handle wrap = 0;
  // The wrapping key is looked up only if the first key is live, so no second lookup runs with an
  // exception already set.
  if (key == 0 || !VellCryptoOptionalHandle(wrapObject, VellCryptoKind::Key, &wrap)) return nullptr;
  // The lambda captures by reference, which is fine because QueryBytes finishes with it before
  // this function returns.
  return QueryBytes(
      [&](uint8_t* out, uint32_t* size) {
        return PlatformCrypto::ExportKey(key, wrap, static_cast<uint32_t>(blobType),
                                         static_cast<uint32_t>(flags), out, size);
      },
      "CryptExportKey");
}

PyObject* PyCryptImportKey(PyObject*, PyObject* args) {
  PyObject* prov = nullptr;
  const char* blob = nullptr;
  Py_ssize_t length = 0;
  PyObject* wrapObject = nullptr;
  int flags = 0;
  // The s# format lends a pointer into the caller's object. It stays valid while the argument
  // tuple holds that object, so the blob is not copied here.
  if (!PyArg_ParseTuple(args, "O!s#O|i:CryptImportKey", VellCryptProvType(), &prov, &blob, &length,
                        &wrapObject, &flags))
    return nullptr;
  Handle provider = VellCryptoHandle(prov);
  Handle wrap = 0;
  if (provider == 0 || !VellCryptoOptionalHandle(wrapObject, VellCryptoKind::Key, &wrap))
    return nullptr;
  Handle key = 0;
  bool ok = PlatformCrypto::ImportKey(provider, reinterpret_cast<const uint8_t*>(blob),
                                      static_cast<size_t>(length), wrap,
                                      static_cast<uint32_t>(flags), &key);
  return Wrap(VellCryptoKind::Key, ok, key, "CryptImportKey");
}

PyObject* PyCryptDeriveKey(PyObject*, PyObject* args) {
  PyObject* prov = nullptr;
  int algId = 0;
  PyObject* hashObject = nullptr;
  int flags = 0;
  if (!PyArg_ParseTuple(args, "O!iO!|i:CryptDeriveKey", VellCryptProvType(), &prov, &algId,
                        VellCryptHashType(), &hashObject, &flags))
    return nullptr;
  Handle provider = VellCryptoHandle(prov);
  // The hash is looked up only when the provider is live. A hash of 0 therefore covers both
  // failures, each with its exception set.
  Handle hash = provider != 0 ? VellCryptoHandle(hashObject) : 0;
  if (hash == 0) return nullptr;
  Handle key = 0;
  bool ok = PlatformCrypto::DeriveKey(provider, static_cast<uint32_t>(algId), hash,
                                      static_cast<uint32_t>(flags), &key);
  return Wrap(VellCryptoKind::Key, ok, key, "CryptDeriveKey");
}

// Fetches a key the provider already holds, chosen by a key spec such as AT_KEYEXCHANGE or
// AT_SIGNATURE, instead of making one.
PyObject* PyCryptGetUserKey(PyObject*, PyObject* args) {
  PyObject* prov = nullptr;
  int keySpec = 0;
  if (!PyArg_ParseTuple(args, "O!i:CryptGetUserKey", VellCryptProvType(), &prov, &keySpec))
    return nullptr;
  Handle provider = VellCryptoHandle(prov);
  if (provider == 0) return nullptr;
  Handle key = 0;
  bool ok = PlatformCrypto::GetUserKey(provider, static_cast<uint32_t>(keySpec), &key);
  return Wrap(VellCryptoKind::Key, ok, key, "CryptGetUserKey");
}

// The key argument is required but may be None for a plain hash; a keyed one such as CALG_HMAC
// needs a CryptKey there.
PyObject* PyCryptCreateHash(PyObject*, PyObject* args) {
  PyObject* prov = nullptr;
  int algId = 0;
  PyObject* keyObject = nullptr;
  int flags = 0;
  if (!PyArg_ParseTuple(args, "O!iO|i:CryptCreateHash", VellCryptProvType(), &prov, &algId,
                        &keyObject, &flags))
    return nullptr;
  Handle provider = VellCryptoHandle(prov);
  Handle key = 0;
  if (provider == 0 || !VellCryptoOptionalHandle(keyObject, VellCryptoKind::Key, &key))
    return nullptr;
  Handle hash = 0;
  bool ok = PlatformCrypto::CreateHash(provider, static_cast<uint32_t>(algId), key,
                                       static_cast<uint32_t>(flags), &hash);
  return Wrap(VellCryptoKind::Hash, ok, hash, "CryptCreateHash");
}

PyObject* PyCryptDuplicateHash(PyObject*, PyObject* args) {
  PyObject* hashObject = nullptr;
  if (!PyArg_ParseTuple(args, "O!:CryptDuplicateHash", VellCryptHashType(), &hashObject))
    return nullptr;
  Handle hash = VellCryptoHandle(hashObject);
  if (hash == 0) return nullptr;
  Handle copy = 0;
  bool ok = PlatformCrypto::DuplicateHash(hash, &copy);
  // The copy gets a wrapper of its own, which releases the new handle independently of the source
  // object.
  return Wrap(VellCryptoKind::Hash, ok, copy, "CryptDuplicateHash");
}

// Reads into a 64-byte buffer first, so the usual case takes one call where CryptGetKeyParam takes
// two.
PyObject* PyCryptGetHashParam(PyObject*, PyObject* args) {
  PyObject* hashObject = nullptr;
  int param = 0;
  int flags = 0;
  if (!PyArg_ParseTuple(args, "O!i|i:CryptGetHashParam", VellCryptHashType(), &hashObject, &param,
                        &flags))
    return nullptr;
  Handle hash = VellCryptoHandle(hashObject);
  if (hash == 0) return nullptr;
  // Every value there is fits the first buffer; the size query is only for one that does not.
  std::vector<uint8_t> value(64);
  auto size = static_cast<uint32_t>(value.size());
  bool read = PlatformCrypto::GetHashParam(hash, static_cast<uint32_t>(param), value.data(), &size,
                                           static_cast<uint32_t>(flags));
  // Only the more-data error leads to a retry, with size now holding the length needed; other
  // errors go straight to the exception below.
  if (!read && PlatformGetLastError() == PlatformCrypto::kErrorMoreData) {
    value.resize(size);
    read = PlatformCrypto::GetHashParam(hash, static_cast<uint32_t>(param), value.data(), &size,
                                        static_cast<uint32_t>(flags));
  }
  if (!read) return VellCryptoRaise("CryptGetHashParam");
  // The hash size of a 20-byte digest arrives as 14 00 00 00 and is returned as the int 20. The
  // vector itself may still be 64 long, so size, not value.size(), is what counts from here on.
  if ((param == PlatformCrypto::kHpAlgId || param == PlatformCrypto::kHpHashSize) && size == 4)
    return PyLong_FromUnsignedLong(Word(value));
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(value.data()),
                                   static_cast<Py_ssize_t>(size));
}

// Feeds data into the hash in place; the object passed in changes state and the result is None.
PyObject* PyCryptHashData(PyObject*, PyObject* args) {
  PyObject* hashObject = nullptr;
  const char* data = nullptr;
  Py_ssize_t length = 0;
  int flags = 0;
  if (!PyArg_ParseTuple(args, "O!s#|i:CryptHashData", VellCryptHashType(), &hashObject, &data,
                        &length, &flags))
    return nullptr;
  Handle hash = VellCryptoHandle(hashObject);
  if (hash == 0) return nullptr;
  // Large data is hashed without the interpreter lock; small data is not worth the hand-over.
  constexpr Py_ssize_t kUnlockedFrom = 64 * 1024;
  // The lambda makes no Python API call, which is what allows it to run without the interpreter
  // lock.
  auto feed = [&] {
    return PlatformCrypto::HashData(hash, reinterpret_cast<const uint8_t*>(data),
                                    static_cast<size_t>(length), static_cast<uint32_t>(flags));
  };
  // Declared before the branch because the thread macros open and close a block of their own, and
  // a variable declared between them would be gone afterwards.
  bool ok = false;
  // The boundary is inclusive: 65536 bytes release the lock, 65535 do not. The data stays alive
  // meanwhile through the argument tuple.
  if (length >= kUnlockedFrom) {
    Py_BEGIN_ALLOW_THREADS;
    ok = feed();
    Py_END_ALLOW_THREADS;
  } else {
    ok = feed();
  }
  // Raising needs the interpreter lock, so the result is tested only after it has been taken back.
  if (!ok) return VellCryptoRaise("CryptHashData");
  Py_RETURN_NONE;
}

PyObject* PyCryptHashSessionKey(PyObject*, PyObject* args) {
  PyObject* hashObject = nullptr;
  PyObject* keyObject = nullptr;
  int flags = 0;
  if (!PyArg_ParseTuple(args, "O!O!|i:CryptHashSessionKey", VellCryptHashType(), &hashObject,
                        VellCryptKeyType(), &keyObject, &flags))
    return nullptr;
  Handle hash = VellCryptoHandle(hashObject);
  // The same chained lookup as in CryptDeriveKey: one test of key covers a destroyed hash and a
  // destroyed key.
  Handle key = hash != 0 ? VellCryptoHandle(keyObject) : 0;
  if (key == 0) return nullptr;
  if (!PlatformCrypto::HashSessionKey(hash, key, static_cast<uint32_t>(flags)))
    return VellCryptoRaise("CryptHashSessionKey");
  Py_RETURN_NONE;
}

PyObject* PyCryptSignHash(PyObject*, PyObject* args) {
  PyObject* hashObject = nullptr;
  int keySpec = 0;
  int flags = 0;
  if (!PyArg_ParseTuple(args, "O!i|i:CryptSignHash", VellCryptHashType(), &hashObject, &keySpec,
                        &flags))
    return nullptr;
  Handle hash = VellCryptoHandle(hashObject);
  if (hash == 0) return nullptr;
  // SignHash runs twice, once for the length of the signature and once to write it.
  return QueryBytes(
      [&](uint8_t* out, uint32_t* size) {
        return PlatformCrypto::SignHash(hash, static_cast<uint32_t>(keySpec),
                                        static_cast<uint32_t>(flags), out, size);
      },
      "CryptSignHash");
}

// Has three outcomes: True for a match, False for a signature that does not match, and an
// exception for every other failure.
PyObject* PyCryptVerifySignature(PyObject*, PyObject* args) {
  PyObject* hashObject = nullptr;
  const char* signature = nullptr;
  Py_ssize_t length = 0;
  PyObject* keyObject = nullptr;
  int flags = 0;
  if (!PyArg_ParseTuple(args, "O!s#O!|i:CryptVerifySignature", VellCryptHashType(), &hashObject,
                        &signature, &length, VellCryptKeyType(), &keyObject, &flags))
    return nullptr;
  Handle hash = VellCryptoHandle(hashObject);
  Handle key = hash != 0 ? VellCryptoHandle(keyObject) : 0;
  if (key == 0) return nullptr;
  // The call takes a 32-bit length; without this test the cast below would silently cut a longer
  // one.
  if (length > UINT32_MAX) return PyErr_NoMemory();
  if (PlatformCrypto::VerifySignature(hash, reinterpret_cast<const uint8_t*>(signature),
                                      static_cast<uint32_t>(length), key,
                                      static_cast<uint32_t>(flags)))
    Py_RETURN_TRUE;
  // The error must be read before anything else can replace it. Only the bad-signature code counts
  // as an answer.
  if (PlatformGetLastError() == PlatformCrypto::kNteBadSignature) Py_RETURN_FALSE;
  return VellCryptoRaise("CryptVerifySignature");
}

namespace {

// The parsed arguments of CryptEncrypt and CryptDecrypt. The data pointer is borrowed from the
// argument tuple and must not outlive it; hash is 0 when None was given.
struct CipherArgs {
  Handle key = 0;
  Handle hash = 0;
  bool final = false;
  uint32_t flags = 0;
  const char* data = nullptr;
  Py_ssize_t length = 0;
};

// The format must name a typed object, two plain objects, an int and s#, in that order, since the
// pointers passed are fixed. Callers differ only in the function name it carries for error
// messages. On false an exception is set and out may be partly filled.
bool ParseCipherArgs(PyObject* args, const char* format, CipherArgs* out) {
  PyObject* keyObject = nullptr;
  PyObject* hashObject = nullptr;
  PyObject* finalObject = nullptr;
  int flags = 0;
  if (!PyArg_ParseTuple(args, format, VellCryptKeyType(), &keyObject, &hashObject, &finalObject,
                        &flags, &out->data, &out->length))
    return false;
  out->key = VellCryptoHandle(keyObject);
  if (out->key == 0 || !VellCryptoOptionalHandle(hashObject, VellCryptoKind::Hash, &out->hash))
    return false;
  // Any object serves as the final flag. Its truth test can run Python code and fail, hence the
  // third result below zero.
  int truth = PyObject_IsTrue(finalObject);
  if (truth < 0) return false;
  // Both cipher calls work with 32-bit lengths, so this test makes the later casts in the callers
  // lossless.
  if (out->length > UINT32_MAX) {
    PyErr_NoMemory();
    return false;
  }
  out->final = truth != 0;
  out->flags = static_cast<uint32_t>(flags);
  return true;
}

}  // namespace

// Encrypts in place inside the result object: ask for the output length, allocate it, copy the
// plaintext to the front, then encrypt there.
PyObject* PyCryptEncrypt(PyObject*, PyObject* args) {
  CipherArgs a;
  if (!ParseCipherArgs(args, "O!OOis#:CryptEncrypt", &a)) return nullptr;
  auto length = static_cast<uint32_t>(a.length);
  // On input length is the plaintext size, on return the ciphertext size. With a block cipher of 8
  // bytes and padding, 5 becomes 8.
  if (!PlatformCrypto::Encrypt(a.key, a.hash, a.final, a.flags, nullptr, &length, 0))
    return VellCryptoRaise("CryptEncrypt");
  PyObject* out = PyBytes_FromStringAndSize(nullptr, length);
  if (out == nullptr) return nullptr;
  std::copy(a.data, a.data + a.length, PyBytes_AS_STRING(out));
  uint32_t capacity = length;
  // The length must go back to the plaintext size, or the padding room would be encrypted as data.
  // In the example the second call gets length 5 and capacity 8.
  length = static_cast<uint32_t>(a.length);
  if (!PlatformCrypto::Encrypt(a.key, a.hash, a.final, a.flags,
                               reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(out)), &length,
                               capacity)) {
    Py_DECREF(out);
    return VellCryptoRaise("CryptEncrypt");
  }
  // The object keeps the size from the query and is not cut, so the second call has to produce
  // exactly that many bytes.
  return out;
}

// The caller must make sure that size fits 32 bits; ParseCipherArgs does so for CryptDecrypt. The
// work happens in place in the result, so no size query is needed: plaintext is no longer than its
// ciphertext.
PyObject* VellCryptoDecrypt(uint32_t key, uint32_t hash, bool final, uint32_t flags,
                            const char* data, size_t size) {
  PyObject* out = PyBytes_FromStringAndSize(data, static_cast<Py_ssize_t>(size));
  if (out == nullptr) return nullptr;
  auto length = static_cast<uint32_t>(size);
  if (!PlatformCrypto::Decrypt(key, hash, final, flags,
                               reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(out)), &length)) {
    Py_DECREF(out);
    return VellCryptoRaise("CryptDecrypt");
  }
  // Removing the padding shortens the data, for example from 8 bytes to 5. A failed resize leaves
  // out null with the exception set.
  if (length != size) _PyBytes_Resize(&out, length);
  return out;
}

PyObject* PyCryptDecrypt(PyObject*, PyObject* args) {
  CipherArgs a;
  if (!ParseCipherArgs(args, "O!OOis#:CryptDecrypt", &a)) return nullptr;
  return VellCryptoDecrypt(a.key, a.hash, a.final, a.flags, a.data, static_cast<size_t>(a.length));
}

// Takes either a length or a seed as the second argument. With 16 the result has 16 bytes; with a
// seed of 4 bytes it has 4, because the seed's own copy is the buffer that gets filled.
PyObject* PyCryptGenRandom(PyObject*, PyObject* args) {
  PyObject* prov = nullptr;
  int length = 0;
  const char* seed = nullptr;
  Py_ssize_t seedLength = 0;
  PyObject* out = nullptr;
  if (PyArg_ParseTuple(args, "O!i:CryptGenRandom", VellCryptProvType(), &prov, &length)) {
    if (length < 0) {
      PyErr_SetString(PyExc_ValueError, "negative length");
      return nullptr;
    }
    out = PyBytes_FromStringAndSize(nullptr, length);
    // The buffer is an input as well, as the seed form shows, so it must not hold uninitialised
    // memory.
    if (out != nullptr) std::fill(PyBytes_AS_STRING(out), PyBytes_AS_STRING(out) + length, 0);
  } else {
    // The failed first parse left an exception that has to go before the second attempt. If both
    // forms fail, the caller sees the error of the seed form.
    PyErr_Clear();
    if (!PyArg_ParseTuple(args, "O!s#:CryptGenRandom", VellCryptProvType(), &prov, &seed,
                          &seedLength))
      return nullptr;
    out = PyBytes_FromStringAndSize(seed, seedLength);
  }
  if (out == nullptr) return nullptr;
  Handle provider = VellCryptoHandle(prov);
  // The buffer already exists at this point, so this exit has to drop it, unlike the handle checks
  // in most other functions.
  if (provider == 0) {
    Py_DECREF(out);
    return nullptr;
  }
  if (!PlatformCrypto::GenRandom(provider, static_cast<size_t>(PyBytes_GET_SIZE(out)),
                                 reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(out)))) {
    Py_DECREF(out);
    return VellCryptoRaise("CryptGenRandom");
  }
  return out;
}

// Returns a tuple of the decoded bytes and the two numbers the call filled in. The s format
// refuses text with an embedded NUL, so strlen covers all of it.
PyObject* PyCryptStringToBinary(PyObject*, PyObject* args) {
  const char* text = nullptr;
  int flags = 0;
  if (!PyArg_ParseTuple(args, "si:CryptStringToBinary", &text, &flags)) return nullptr;
  std::string data;
  uint32_t skipped = 0;
  uint32_t used = 0;
  if (!PlatformCrypto::StringToBinary(text, std::strlen(text), static_cast<uint32_t>(flags), &data,
                                      &skipped, &used))
    return VellCryptoRaise("CryptStringToBinary");
  // The y# format builds a byte string and reads its length as Py_ssize_t, which depends on
  // PY_SSIZE_T_CLEAN being defined before Python.h.
  return Py_BuildValue("(y#II)", data.data(), static_cast<Py_ssize_t>(data.size()), skipped, used);
}

// The result is a str. Bytes that are not valid UTF-8 do not raise but become lone surrogates: FF
// turns into U+DCFF, and encoding with surrogateescape restores it.
PyObject* PyCryptBinaryToString(PyObject*, PyObject* args) {
  const char* data = nullptr;
  Py_ssize_t length = 0;
  int flags = 0;
  if (!PyArg_ParseTuple(args, "s#i:CryptBinaryToString", &data, &length, &flags)) return nullptr;
  std::string text;
  if (!PlatformCrypto::BinaryToString(reinterpret_cast<const uint8_t*>(data),
                                      static_cast<size_t>(length), static_cast<uint32_t>(flags),
                                      &text))
    return VellCryptoRaise("CryptBinaryToString");
  // The text up to its NUL (binary data may hold one).
  return PyUnicode_DecodeUTF8(text.c_str(), static_cast<Py_ssize_t>(std::strlen(text.c_str())),
                              "surrogateescape");
}
