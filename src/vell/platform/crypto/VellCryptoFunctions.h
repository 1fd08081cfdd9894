// The functions of vell.crypto, one file a family: the single calls (VellCryptoFunctions.cpp),
// the compound ones (VellCryptoCompound.cpp), the verification context and the manifests.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>

PyObject* PyCryptAcquireContext(PyObject*, PyObject* args);
PyObject* PyCryptGenKey(PyObject*, PyObject* args);
PyObject* PyCryptGenPrivateExponentOneKey(PyObject*, PyObject* args);
PyObject* PyCryptGetKeyParam(PyObject*, PyObject* args);
PyObject* PyCryptSetKeyParam(PyObject*, PyObject* args);
PyObject* PyCryptExportKey(PyObject*, PyObject* args);
PyObject* PyCryptImportKey(PyObject*, PyObject* args);
PyObject* PyCryptDeriveKey(PyObject*, PyObject* args);
PyObject* PyCryptGetUserKey(PyObject*, PyObject* args);
PyObject* PyCryptCreateHash(PyObject*, PyObject* args);
PyObject* PyCryptDuplicateHash(PyObject*, PyObject* args);
PyObject* PyCryptGetHashParam(PyObject*, PyObject* args);
PyObject* PyCryptHashData(PyObject*, PyObject* args);
PyObject* PyCryptHashSessionKey(PyObject*, PyObject* args);
PyObject* PyCryptSignHash(PyObject*, PyObject* args);
PyObject* PyCryptVerifySignature(PyObject*, PyObject* args);
PyObject* PyCryptEncrypt(PyObject*, PyObject* args);
PyObject* PyCryptDecrypt(PyObject*, PyObject* args);
PyObject* PyCryptGenRandom(PyObject*, PyObject* args);
PyObject* PyCryptStringToBinary(PyObject*, PyObject* args);
PyObject* PyCryptBinaryToString(PyObject*, PyObject* args);

PyObject* PyGenSignatureKeyPair(PyObject*, PyObject* args);
PyObject* PySignData(PyObject*, PyObject* args);
PyObject* PyVerifySignature(PyObject*, PyObject* args);
PyObject* PyPublicKeyBlobToX509Blob(PyObject*, PyObject* args);
PyObject* PyCrc32(PyObject*, PyObject* args);

PyObject* PyGetVerContext(PyObject*, PyObject* args);
PyObject* PyGetVerKey(PyObject*, PyObject* args);
PyObject* PyGetVerCryptKey(PyObject*, PyObject* args);
PyObject* PyUnjumbleString(PyObject*, PyObject* args);

PyObject* PyPackManifest(PyObject*, PyObject* args);
PyObject* PyVerifyManifestFile(PyObject*, PyObject* args);

// Deciphers a copy of data with CryptDecrypt's rules; the new bytes or null.
PyObject* VellCryptoDecrypt(uint32_t key, uint32_t hash, bool final, uint32_t flags,
                            const char* data, size_t size);
// The exponent-one key with its failures logged (code -2 and the call's name).
bool CreatePrivateExponentOneKey(uint32_t provider, uint32_t keySpec, uint32_t flags,
                                 uint32_t* key);
