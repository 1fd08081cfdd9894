// Path arguments.
#include "streams/VellPathArgument.h"

#include "PlatformFile.h"

bool VellExtractPathArgument(PyObject* value, std::wstring& out, int32_t index) {
  if (PyUnicode_Check(value)) {
    const Py_ssize_t length = PyUnicode_GetLength(value);
    if (length < 0) return false;
    out.resize(static_cast<size_t>(length));
    if (length && PyUnicode_AsWideChar(value, out.data(), length) < 0) return false;
  } else if (PyBytes_Check(value)) {
    out = PlatformNativeToWide(
        std::string_view(PyBytes_AS_STRING(value), static_cast<size_t>(PyBytes_GET_SIZE(value))));
  } else {
    return VellRaiseArgumentError(index, "wstring");
  }
  if (out.find(L'\0') != out.npos) {
    PyErr_SetString(PyExc_ValueError, "embedded null character in path");
    return false;
  }
  return true;
}
