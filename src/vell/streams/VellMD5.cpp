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
PyObject* Md5Checksum(PyObject*, PyObject* args) {
  if (!VellCheckArgumentCount(args, 1, 0)) return nullptr;
  PyObject* data = PyTuple_GET_ITEM(args, 0);
  char hex[33];
  if (PyBytes_Check(data)) {
    PlatformMd5Hex(PyBytes_AS_STRING(data), static_cast<size_t>(PyBytes_GET_SIZE(data)), hex);
  } else if (PyUnicode_Check(data)) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(data, &size);
    if (!text) return nullptr;
    PlatformMd5Hex(text, static_cast<size_t>(size), hex);
  } else {
    VellRaiseArgumentError(0, "string");
    return nullptr;
  }
  return PyUnicode_FromStringAndSize(hex, 32);
}

VellRegisterModuleFunction s_md5Checksum(
    "md5_checksum", Md5Checksum,
    "Returns MD5 checksum for the given data\n:param data: any data as a string");

}  // namespace
