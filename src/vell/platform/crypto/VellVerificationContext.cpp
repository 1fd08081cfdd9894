// Building the verification context from the key blobs compiled in, and its getters for
// scripts. The crypt key's blob is wrapped under an exponent-one key: that is obfuscation,
// not secrecy, and the key material is made per build (scripts/make_dev_keys.py).
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdio>
#include <vector>

#include "IVellOS.h"
#include "PlatformCrypto.h"
#include "PlatformFile.h"
#include "PlatformLastError.h"
#include "VellBuiltinKeys.inc"
#include "platform/VellPlatformServices.h"
#include "platform/crypto/VellCryptoFunctions.h"
#include "platform/crypto/VellCryptoObjects.h"
#include "platform/crypto/VellVerificationContext.h"

namespace {

// Zero in a field means that handle has not been made yet. InitVerificationContext tests for it to
// skip finished steps, and Shared to refuse a getter.
VellVerificationContext s_context;

void LogSystem(const char* name) {
  if (VeOS) VeOS->LogError(kVellErrorSystem, nullptr, "%s", name);
}

// Generate, export, rewrite and import; every failing call is logged with its name.
bool MakeExponentOneKey(uint32_t provider, uint32_t keySpec, uint32_t flags, uint32_t* key) {
  // Once generation succeeds this handle belongs to the function, which destroys it whether or not
  // the export works. Only the key imported from the rewritten blob reaches the caller, and *key
  // is written by that import alone.
  uint32_t generated = 0;
  if (!PlatformCrypto::GenKey(provider, keySpec, flags | PlatformCrypto::kCryptExportable,
                              &generated)) {
    LogSystem("CryptGenKey");
    return false;
  }
  uint32_t size = 0;
  std::vector<uint8_t> blob;
  // Exported twice: the first call, with no buffer, only asks for the size, and the second fills a
  // blob of that size.
  bool done =
      PlatformCrypto::ExportKey(generated, 0, PlatformCrypto::kPrivateKeyBlob, 0, nullptr, &size);
  if (done) {
    blob.assign(size, 0);
    done = PlatformCrypto::ExportKey(generated, 0, PlatformCrypto::kPrivateKeyBlob, 0, blob.data(),
                                     &size);
  }
  // Read before DestroyKey, which may change the last error. The failure branch puts it back, so
  // what is logged belongs to the export.
  uint32_t error = PlatformGetLastError();
  PlatformCrypto::DestroyKey(generated);
  if (!done) {
    PlatformSetLastError(error);
    LogSystem("CryptExportKey");
    return false;
  }
  PlatformCrypto::MakeExponentOneBlob(blob.data(), blob.size());
  if (!PlatformCrypto::ImportKey(provider, blob.data(), blob.size(), 0, 0, key)) {
    LogSystem("CryptImportKey");
    return false;
  }
  return true;
}

// The setting "verCryptKey=<file>" names a crypt key blob in place of the built-in one; a file
// that cannot be read fails the set-up.
bool CryptBlobFromSetting(std::vector<uint8_t>& blob) {
  // With no OS object or no such setting the result is true and blob keeps the built-in key the
  // caller put in it.
  std::wstring file = VeOS ? VeOS->GetStartupArgValue(L"verCryptKey") : std::wstring();
  if (file.empty()) return true;
  std::string path = PlatformWideToNative(file);
  std::FILE* in = std::fopen(path.c_str(), "rb");
  std::vector<uint8_t> read(4096);
  size_t got = in != nullptr ? std::fread(read.data(), 1, read.size(), in) : 0;
  // End of file is flagged only when a read runs past the last byte, so this also bounds the size:
  // a file of 4095 bytes gives a short read and passes, while one of 4096 fills the buffer without
  // reaching the end and is refused.
  bool whole = in != nullptr && std::ferror(in) == 0 && std::feof(in) != 0;
  if (in != nullptr) std::fclose(in);
  if (!whole || got == 0) {
    if (VeOS)
      VeOS->LogError(kVellErrorPlain, nullptr, "verCryptKey: cannot read the key blob %s",
                     path.c_str());
    return false;
  }
  read.resize(got);
  blob = std::move(read);
  return true;
}

// The module's shared objects, made on first use.
PyObject* s_shared[3] = {nullptr, nullptr, nullptr};

// Returns a new reference to the object in slot index (0 provider, 1 verification key, 2 crypt
// key), while s_shared keeps its own. A zero handle, as before a successful set-up, raises
// RuntimeError with the text in missing.
PyObject* Shared(int index, VellCryptoKind kind, uint32_t handle, const char* missing) {
  if (handle == 0) {
    PyErr_SetString(PyExc_RuntimeError, missing);
    return nullptr;
  }
  if (s_shared[index] == nullptr) {
    // Made with no handle of its own, so a failure here releases nothing of the context.
    s_shared[index] = VellCryptoWrap(kind, 0);
    if (s_shared[index] == nullptr) return nullptr;
    reinterpret_cast<VellCryptoObject*>(s_shared[index])->shared = true;
  }
  auto* object = reinterpret_cast<VellCryptoObject*>(s_shared[index]);
  // Refilled whenever a script cleared it.
  if (object->handle == 0) object->handle = handle;
  return Py_NewRef(s_shared[index]);
}

}  // namespace

const VellVerificationContext& VellGetVerificationContext() {
  return s_context;
}

// A keySpec other than the two accepted fails with the last error set, nothing logged and *key
// untouched.
bool CreatePrivateExponentOneKey(uint32_t provider, uint32_t keySpec, uint32_t flags,
                                 uint32_t* key) {
  if (keySpec != PlatformCrypto::kAtKeyExchange && keySpec != PlatformCrypto::kAtSignature) {
    PlatformSetLastError(PlatformCrypto::kNteBadAlgId);
    return false;
  }
  return MakeExponentOneKey(provider, keySpec, flags, key);
}

// Each step stores its handle in s_context and is skipped if that handle exists, so a call after a
// failure resumes where the last one stopped. The crypt key comes last because it needs the
// provider.
bool InitVerificationContext() {
  // The Windows version check of the original has no counterpart: every system this runs on
  // passes it.
  if (s_context.provider != 0 && s_context.key != 0 && s_context.cryptKey != 0) return true;
  if (s_context.provider == 0 &&
      !PlatformCrypto::AcquireContext(
          &s_context.provider, nullptr, "Microsoft Enhanced Cryptographic Provider v1.0",
          PlatformCrypto::kProvRsaFull, PlatformCrypto::kCryptVerifyContext)) {
    LogSystem("CryptAcquireContext");
    return false;
  }
  if (s_context.key == 0 &&
      !PlatformCrypto::ImportKey(s_context.provider, kBuiltinVerificationKey,
                                 sizeof kBuiltinVerificationKey, 0, 0, &s_context.key)) {
    LogSystem("CryptImportKey");
    return false;
  }
  std::vector<uint8_t> cryptBlob(kBuiltinCryptKey, kBuiltinCryptKey + sizeof kBuiltinCryptKey);
  if (!CryptBlobFromSetting(cryptBlob)) return false;
  // Needed only to unwrap the crypt key. RSA with exponent one leaves a value below the modulus as
  // it is (5 to the power 1, mod 33, is 5), so a freshly generated key can open a blob wrapped
  // elsewhere.
  uint32_t one = 0;
  if (!MakeExponentOneKey(s_context.provider, PlatformCrypto::kAtKeyExchange, 0, &one)) {
    // MakeExponentOneKey has already logged the call that failed, so this adds a second entry
    // naming the whole step.
    LogSystem("CryptGenPrivateExponentOneKey");
    return false;
  }
  bool imported = PlatformCrypto::ImportKey(s_context.provider, cryptBlob.data(), cryptBlob.size(),
                                            one, 0, &s_context.cryptKey);
  uint32_t error = PlatformGetLastError();
  PlatformCrypto::DestroyKey(one);
  if (!imported) {
    PlatformSetLastError(error);
    LogSystem("CryptImportKey");
    return false;
  }
  return true;
}

PyObject* PyGetVerContext(PyObject*, PyObject* args) {
  if (!PyArg_ParseTuple(args, ":GetVerContext")) return nullptr;
  return Shared(0, VellCryptoKind::Provider, s_context.provider, "no context");
}

PyObject* PyGetVerKey(PyObject*, PyObject* args) {
  if (!PyArg_ParseTuple(args, ":GetVerKey")) return nullptr;
  return Shared(1, VellCryptoKind::Key, s_context.key, "no key");
}

PyObject* PyGetVerCryptKey(PyObject*, PyObject* args) {
  if (!PyArg_ParseTuple(args, ":GetVerCryptKey")) return nullptr;
  return Shared(2, VellCryptoKind::Key, s_context.cryptKey, "no key");
}

// Decrypts a bytes-like object with the crypt key and, if the second argument is true, inflates
// the result with Python's zlib. Every null return leaves a Python exception set by the step that
// failed.
PyObject* PyUnjumbleString(PyObject*, PyObject* args) {
  PyObject* data = nullptr;
  PyObject* decompress = Py_False;
  if (!PyArg_ParseTuple(args, "O|O", &data, &decompress)) return nullptr;
  PyObject* keyObject = Shared(2, VellCryptoKind::Key, s_context.cryptKey, "no key");
  if (keyObject == nullptr) return nullptr;
  // Taken from the shared object, whose handle Shared has just refilled if it was zero. The object
  // outlives the release below because s_shared still holds it.
  uint32_t key = reinterpret_cast<VellCryptoObject*>(keyObject)->handle;
  Py_DECREF(keyObject);
  Py_buffer view;
  if (PyObject_GetBuffer(data, &view, PyBUF_SIMPLE) != 0) return nullptr;
  PyObject* plain = VellCryptoDecrypt(key, 0, true, 0, static_cast<const char*>(view.buf),
                                      static_cast<size_t>(view.len));
  // Released before the result is checked, so a failed decryption does not leave the caller's
  // buffer locked.
  PyBuffer_Release(&view);
  if (plain == nullptr) return nullptr;
  int inflate = PyObject_IsTrue(decompress);
  // Zero means no inflating was asked for and the plain bytes are returned. A negative value means
  // the truth test itself raised, so plain is dropped and set to null to pass that exception on.
  if (inflate <= 0) {
    if (inflate < 0) Py_CLEAR(plain);
    return plain;
  }
  PyObject* zlib = PyImport_ImportModule("zlib");
  PyObject* result =
      zlib != nullptr ? PyObject_CallMethod(zlib, "decompress", "O", plain) : nullptr;
  Py_XDECREF(zlib);
  Py_DECREF(plain);
  return result;
}
