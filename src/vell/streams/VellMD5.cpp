// The MD5 value class and `vell.md5_checksum`.
#include "streams/VellMD5.h"

#include <Python.h>

#include "python/VellModuleRegistry.h"
#include "python/VellPyErrors.h"
#include "python/VellPyExtract.h"

void MD5::Update(const void* data, uint32_t length) {
  if (!m_finalized) m_context.Update(data, length);
}

void MD5::Finalize() {
  if (m_finalized) return;
  m_context.Final(m_digest);
  m_finalized = true;
}

char* MD5::HexDigest(char out[33]) const {
  if (m_finalized) {
    PlatformHexDigest(m_digest, out);
  } else {
    out[0] = '\0';
  }
  return out;
}

std::string VellMd5Hex(const void* data, size_t length) {
  char hex[33];
  PlatformMd5Hex(data, length, hex);
  return std::string(hex, 32);
}

namespace {

// Every byte of the argument counts: bytes as given, str as its UTF-8 text, NULs included.
// A fast call: for a short text the argument tuple would cost a fifth of the digest.
PyObject* Md5Checksum(PyObject*, PyObject* const* args, Py_ssize_t count) {
  if (!VellCheckArgumentCountOf(count, 1, 0)) return nullptr;
  PyObject* data = args[0];
  // The digits go straight into an ASCII string object.
  PyObject* result = PyUnicode_New(32, 127);
  if (!result) return nullptr;
  char* hex = reinterpret_cast<char*>(PyUnicode_1BYTE_DATA(result));
  if (PyBytes_Check(data)) {
    PlatformMd5Hex(PyBytes_AS_STRING(data), static_cast<size_t>(PyBytes_GET_SIZE(data)), hex);
  } else if (PyUnicode_Check(data)) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(data, &size);
    if (!text) {
      Py_DECREF(result);
      return nullptr;
    }
    PlatformMd5Hex(text, static_cast<size_t>(size), hex);
  } else {
    Py_DECREF(result);
    VellRaiseArgumentError(0, "string");
    return nullptr;
  }
  return result;
}

const bool s_md5Checksum = [] {
  VellModuleMethods().push_back(PyMethodDef{
      "md5_checksum", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&Md5Checksum)),
      METH_FASTCALL, "Returns MD5 checksum for the given data\n:param data: any data as a string"});
  return true;
}();

}  // namespace
