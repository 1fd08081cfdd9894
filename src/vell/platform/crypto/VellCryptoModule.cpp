// Creating vell.crypto: its functions, its three types and its constants.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "PyCpp.h"
#include "platform/VellPlatformServices.h"
#include "platform/crypto/VellCryptoFunctions.h"
#include "platform/crypto/VellCryptoObjects.h"

namespace {

// Builds the Python module vell.crypto from static tables and makes it importable. InitCrypto
// creates the module with this method table, has VellCryptoAddTypes attach the handle types, adds
// the constants and then registers the result. The types come from one shared set of globals,
// which the functions listed here use to check their arguments. Every function is METH_VARARGS and
// so receives a plain tuple without keywords. The row of nulls ends the table; a new function goes
// above it and needs a declaration in the functions header.
PyMethodDef s_methods[] = {
    {"GenSignatureKeyPair", PyGenSignatureKeyPair, METH_VARARGS, nullptr},
    {"SignData", PySignData, METH_VARARGS, nullptr},
    {"VerifySignature", PyVerifySignature, METH_VARARGS, nullptr},
    {"PackManifest", PyPackManifest, METH_VARARGS, nullptr},
    {"VerifyManifestFile", PyVerifyManifestFile, METH_VARARGS, nullptr},
    {"GetVerContext", PyGetVerContext, METH_VARARGS, nullptr},
    {"GetVerKey", PyGetVerKey, METH_VARARGS, nullptr},
    {"GetVerCryptKey", PyGetVerCryptKey, METH_VARARGS, nullptr},
    {"UnjumbleString", PyUnjumbleString, METH_VARARGS, nullptr},
    {"PublicKeyBlobToX509Blob", PyPublicKeyBlobToX509Blob, METH_VARARGS, nullptr},
    {"CryptAcquireContext", PyCryptAcquireContext, METH_VARARGS, nullptr},
    {"CryptGenKey", PyCryptGenKey, METH_VARARGS, nullptr},
    {"CryptGenPrivateExponentOneKey", PyCryptGenPrivateExponentOneKey, METH_VARARGS, nullptr},
    {"CryptGetKeyParam", PyCryptGetKeyParam, METH_VARARGS, nullptr},
    {"CryptSetKeyParam", PyCryptSetKeyParam, METH_VARARGS, nullptr},
    {"CryptExportKey", PyCryptExportKey, METH_VARARGS, nullptr},
    {"CryptImportKey", PyCryptImportKey, METH_VARARGS, nullptr},
    {"CryptDeriveKey", PyCryptDeriveKey, METH_VARARGS, nullptr},
    {"CryptGetUserKey", PyCryptGetUserKey, METH_VARARGS, nullptr},
    {"CryptCreateHash", PyCryptCreateHash, METH_VARARGS, nullptr},
    {"CryptDuplicateHash", PyCryptDuplicateHash, METH_VARARGS, nullptr},
    {"CryptGetHashParam", PyCryptGetHashParam, METH_VARARGS, nullptr},
    {"CryptHashData", PyCryptHashData, METH_VARARGS, nullptr},
    {"CryptHashSessionKey", PyCryptHashSessionKey, METH_VARARGS, nullptr},
    {"CryptSignHash", PyCryptSignHash, METH_VARARGS, nullptr},
    {"CryptVerifySignature", PyCryptVerifySignature, METH_VARARGS, nullptr},
    {"CryptEncrypt", PyCryptEncrypt, METH_VARARGS, nullptr},
    {"CryptDecrypt", PyCryptDecrypt, METH_VARARGS, nullptr},
    {"CryptGenRandom", PyCryptGenRandom, METH_VARARGS, nullptr},
    {"CryptStringToBinary", PyCryptStringToBinary, METH_VARARGS, nullptr},
    {"CryptBinaryToString", PyCryptBinaryToString, METH_VARARGS, nullptr},
    {"Crc32", PyCrc32, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Must be static, since the module keeps pointing at it. The size of -1 says that the module keeps
// its state in globals, here the type table behind VellCryptoAddTypes, and so does not support
// being set up separately in several interpreters.
PyModuleDef s_moduleDef = {PyModuleDef_HEAD_INIT,
                           "vell.crypto",
                           nullptr,
                           -1,
                           s_methods,
                           nullptr,
                           nullptr,
                           nullptr,
                           nullptr};

// One string constant: the attribute name in the module and the str it holds.
struct TextConstant {
  const char* name;
  const char* value;
};

// Provider names for scripts to pass as the second argument of CryptAcquireContext, after the
// container. They are identifiers rather than display text, so their spelling must not be tidied.
// The provider type is a separate argument and comes from the PROV_ constants in the next table.
constexpr TextConstant kProviderNames[] = {
    {"MS_DEF_PROV", "Microsoft Base Cryptographic Provider v1.0"},
    {"MS_ENHANCED_PROV", "Microsoft Enhanced Cryptographic Provider v1.0"},
    {"MS_STRONG_PROV", "Microsoft Strong Cryptographic Provider"},
    {"MS_DEF_RSA_SIG_PROV", "Microsoft RSA Signature Cryptographic Provider"},
    {"MS_DEF_RSA_SCHANNEL_PROV", "Microsoft RSA SChannel Cryptographic Provider"},
    {"MS_DEF_DSS_PROV", "Microsoft Base DSS Cryptographic Provider"},
    {"MS_DEF_DSS_DH_PROV", "Microsoft Base DSS and Diffie-Hellman Cryptographic Provider"},
    {"MS_ENH_DSS_DH_PROV", "Microsoft Enhanced DSS and Diffie-Hellman Cryptographic Provider"},
    {"MS_DEF_DH_SCHANNEL_PROV", "Microsoft DH SChannel Cryptographic Provider"},
    {"MS_SCARD_PROV", "Microsoft Base Smart Card Crypto Provider"},
};

// One integer constant. The value is unsigned so that 0xF0000000 can be written as it is; in a
// signed field the braces would reject it as a narrowing conversion. Values need not be unique:
// CALG_SHA and CALG_SHA1 are both 0x8004, and CRYPT_SILENT and CRYPT_OAEP are both 0x40 but belong
// to different calls. A number therefore has a meaning only together with the argument it is
// passed in.
struct IntConstant {
  const char* name;
  uint32_t value;
};

// In the order they are added; values as the CryptoAPI definitions give them.
constexpr IntConstant kIntegers[] = {
    {"PROV_RSA_FULL", 1},
    {"PROV_RSA_AES", 24},
    {"PROV_RSA_SIG", 2},
    {"PROV_RSA_SCHANNEL", 12},
    {"PROV_DSS", 3},
    {"PROV_DSS_DH", 13},
    {"PROV_DH_SCHANNEL", 18},
    {"PROV_FORTEZZA", 4},
    {"PROV_SSL", 6},
    {"CRYPT_VERIFYCONTEXT", 0xF0000000},
    {"CRYPT_NEWKEYSET", 0x8},
    {"CRYPT_MACHINE_KEYSET", 0x20},
    {"CRYPT_DELETEKEYSET", 0x10},
    {"CRYPT_SILENT", 0x40},
    {"CALG_HMAC", 0x8009},
    {"CALG_MD2", 0x8001},
    {"CALG_MD4", 0x8002},
    {"CALG_MD5", 0x8003},
    {"CALG_SHA", 0x8004},
    {"CALG_SHA1", 0x8004},
    {"CALG_MAC", 0x8005},
    {"CALG_SSL3_SHAMD5", 0x8008},
    {"CALG_RSA_SIGN", 0x2400},
    {"CALG_DSS_SIGN", 0x2200},
    {"CALG_RSA_KEYX", 0xA400},
    {"CALG_DES", 0x6601},
    {"CALG_3DES_112", 0x6609},
    {"CALG_3DES", 0x6603},
    {"CALG_RC2", 0x6602},
    {"CALG_RC4", 0x6801},
    {"CALG_SEAL", 0x6802},
    {"CALG_DH_SF", 0xAA01},
    {"CALG_DH_EPHEM", 0xAA02},
    {"CALG_AGREEDKEY_ANY", 0xAA03},
    {"CALG_KEA_KEYX", 0xAA04},
    {"CALG_SKIPJACK", 0x660A},
    {"CALG_TEK", 0x660B},
    {"CALG_CYLINK_MEK", 0x660C},
    {"OPAQUEKEYBLOB", 0x9},
    {"PRIVATEKEYBLOB", 0x7},
    {"PUBLICKEYBLOB", 0x6},
    {"SIMPLEBLOB", 0x1},
    {"PLAINTEXTKEYBLOB", 0x8},
    {"SYMMETRICWRAPKEYBLOB", 0xB},
    {"CRYPT_DESTROYKEY", 0x4},
    {"CRYPT_SSL2_FALLBACK", 0x2},
    {"CRYPT_OAEP", 0x40},
    {"CRYPT_EXPORTABLE", 0x1},
    {"CRYPT_CREATE_SALT", 0x4},
    {"CRYPT_NO_SALT", 0x10},
    {"CRYPT_USER_PROTECTED", 0x2},
    {"CRYPT_UPDATE_KEY", 0x8},
    {"HP_ALGID", 1},
    {"HP_HASHSIZE", 4},
    {"HP_HASHVAL", 2},
    {"HP_HMAC_INFO", 5},
    {"CRYPT_USERDATA", 1},
    {"CRYPT_LITTLE_ENDIAN", 1},
    {"CRYPT_NOHASHOID", 1},
    {"CRYPT_X931_FORMAT", 4},
    {"AT_KEYEXCHANGE", 1},
    {"AT_SIGNATURE", 2},
    {"KP_ALGID", 7},
    {"KP_BLOCKLEN", 8},
    {"KP_KEYLEN", 9},
    {"KP_SALT", 2},
    {"KP_SALT_EX", 10},
    {"KP_PERMISSIONS", 6},
    {"KP_P", 11},
    {"KP_Q", 13},
    {"KP_G", 12},
    {"KP_X", 14},
    {"KP_EFFECTIVE_KEYLEN", 19},
    {"KP_IV", 1},
    {"KP_PADDING", 3},
    {"KP_MODE", 4},
    {"KP_MODE_BITS", 5},
    {"KP_PUB_PARAMS", 39},
    {"CRYPT_MODE_CBC", 1},
    {"CRYPT_MODE_CFB", 4},
    {"CRYPT_MODE_ECB", 2},
    {"CRYPT_MODE_OFB", 3},
    {"CRYPT_ARCHIVE", 0x100},
    {"CRYPT_DECRYPT", 0x2},
    {"CRYPT_ENCRYPT", 0x1},
    {"CRYPT_EXPORT", 0x4},
    {"CRYPT_MAC", 0x20},
    {"CRYPT_READ", 0x8},
    {"CRYPT_WRITE", 0x10},
    {"CRYPT_STRING_BASE64HEADER", 0},
    {"CRYPT_STRING_BASE64", 1},
    {"CRYPT_STRING_BINARY", 2},
    {"CRYPT_STRING_BASE64REQUESTHEADER", 3},
    {"CRYPT_STRING_HEX", 4},
    {"CRYPT_STRING_HEXASCII", 5},
    {"CRYPT_STRING_BASE64X509CRLHEADER", 9},
    {"CRYPT_STRING_HEXADDR", 10},
    {"CRYPT_STRING_HEXASCIIADDR", 11},
    {"CRYPT_STRING_BASE64_ANY", 6},
    {"CRYPT_STRING_ANY", 7},
    {"CRYPT_STRING_HEX_ANY", 8},
};

// Stops at the first constant that cannot be added and returns false with the Python exception
// still set. Names added before that stay in the module, which InitCrypto then does not register.
bool AddConstants(PyObject* module) {
  for (const TextConstant& row : kProviderNames) {
    if (PyModule_AddStringConstant(module, row.name, row.value) != 0) return false;
  }
  // A row that repeats an earlier name would replace it without an error, so names have to be
  // unique even though values are not. The cast maps 0xF0000000 to -268435456, which the functions
  // can parse as an int; the positive 4026531840 would overflow their i format.
  for (const IntConstant& row : kIntegers) {
    // Values reach Python as signed 32-bit numbers (CRYPT_VERIFYCONTEXT is negative).
    if (PyModule_AddIntConstant(module, row.name, static_cast<int32_t>(row.value)) != 0)
      return false;
  }
  return true;
}

}  // namespace

// Returns false on the first step that fails; the chain of && keeps later steps from running with
// an exception set. Types and constants go in before registration, so code that finds the module
// in sys.modules sees it complete. That entry is what makes an import of vell.crypto succeed,
// while the parent attribute serves access as vell.crypto from the package; a null parent skips
// only the latter.
bool InitCrypto(PyObject* parent) {
  // PyModule_Create returns a new reference, which the Ref takes over and drops at the end. The
  // registrations below take references of their own, so the module outlives this function.
  PyCpp::Ref module = PyCpp::Ref::Steal(PyModule_Create(&s_moduleDef));
  return module && VellCryptoAddTypes(module.get()) && AddConstants(module.get()) &&
         PyDict_SetItemString(PyImport_GetModuleDict(), "vell.crypto", module.get()) == 0 &&
         (!parent || PyModule_AddObjectRef(parent, "crypto", module.get()) == 0);
}
