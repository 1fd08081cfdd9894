// Converting Python values to native ones: the plain extractors (no Python error on failure)
// and the typed argument extractors of generated wrappers (always a Python error on failure).
#pragma once

#include <Python.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "ZorExport.h"
#include "python/VellPyErrors.h"
#include "python/VellVectorTypes.h"

namespace VellPyDetail {
// An int of one digit (|value| < 2**30), read straight from the object: the common case of
// every integer conversion, inlined into the callers.
inline bool CompactInt(PyObject* value, int32_t& out) {
#if PY_VERSION_HEX < 0x030C0000
  // The type first: Py_SIZE of an object that is not variable-sized reads past its end.
  if (!PyLong_CheckExact(value)) return false;
  const Py_ssize_t size = Py_SIZE(value);
  if (size >= -1 && size <= 1) {
    out = static_cast<int32_t>(
        size * static_cast<int32_t>(reinterpret_cast<PyLongObject*>(value)->ob_digit[0]));
    return true;
  }
#endif
  return false;
}

// A double as a float, only when it rounds to a finite float or is infinite or NaN already: a
// cast of a value beyond float's range is undefined, so such a value is refused.
inline bool NarrowToFloat(double value, float& out) {
  // Halfway between the largest float and 2**128: from here on the value rounds to infinity.
  constexpr double kOverflowFrom = 0x1.ffffffp127;
  if ((value >= kOverflowFrom || value <= -kOverflowFrom) && std::isfinite(value)) return false;
  out = static_cast<float>(value);
  return true;
}
}  // namespace VellPyDetail

// Plain extraction: true when converted, never a pending Python error.
ZOR_API bool VellExtractBool(PyObject* value, bool& out);
ZOR_API bool VellExtractIntAny(PyObject* value, int32_t& out);
inline bool VellExtractInt(PyObject* value, int32_t& out) {
  return VellPyDetail::CompactInt(value, out) || VellExtractIntAny(value, out);
}
ZOR_API bool VellExtractDouble(PyObject* value, double& out);
ZOR_API bool VellExtractFloat(PyObject* value, float& out);
ZOR_API bool VellExtractVector(PyObject* value, float* out, size_t maxCount);
ZOR_API bool VellExtractVector(PyObject* value, double* out, size_t maxCount);
ZOR_API bool VellExtractVector(PyObject* value, int32_t* out, size_t maxCount);
ZOR_API bool VellExtractMatrix(PyObject* value, float* out, size_t totalCount);
// str gives its UTF-8 text in full (embedded NULs kept), bytes its bytes.
ZOR_API bool VellExtractString(PyObject* value, std::string& out);
// str gives its characters up to the first NUL; bytes are decoded from UTF-8 first.
ZOR_API bool VellExtractWString(PyObject* value, std::wstring& out);

// Typed extraction: the argument index counts from 0 and is printed in the error texts.
ZOR_API bool VellExtractArgumentImpl(PyObject* value, float& out, int32_t index);
ZOR_API bool VellExtractArgumentImpl(PyObject* value, double& out, int32_t index);
ZOR_API bool VellExtractArgumentImpl(PyObject* value, PyObject*& out, int32_t index);
ZOR_API bool VellExtractIntArgument(PyObject* value, int32_t& out, int32_t index);
inline bool VellExtractArgumentImpl(PyObject* value, int32_t& out, int32_t index) {
  return VellPyDetail::CompactInt(value, out) || VellExtractIntArgument(value, out, index);
}
ZOR_API bool VellExtractArgumentImpl(PyObject* value, uint32_t& out, int32_t index);
ZOR_API bool VellExtractArgumentImpl(PyObject* value, uint8_t& out, int32_t index);
ZOR_API bool VellExtractArgumentImpl(PyObject* value, uint16_t& out, int32_t index);
ZOR_API bool VellExtractArgumentImpl(PyObject* value, bool& out, int32_t index);
ZOR_API bool VellExtractArgumentImpl(PyObject* value, int64_t& out, int32_t index);
ZOR_API bool VellExtractArgumentImpl(PyObject* value, uint64_t& out, int32_t index);
ZOR_API bool VellExtractArgumentImpl(PyObject* value, const char*& out, int32_t index);
ZOR_API bool VellExtractArgumentImpl(PyObject* value, std::string& out, int32_t index);
ZOR_API bool VellExtractArgumentImpl(PyObject* value, std::wstring& out, int32_t index);
ZOR_API bool VellExtractArgumentImpl(PyObject* value, Matrix& out, int32_t index);

template <typename T, size_t N>
bool VellExtractArgumentImpl(PyObject* value, VellVec<T, N>& out, int32_t index) {
  if (VellExtractVector(value, out.v, N)) return true;
  return VellRaiseSequenceArgumentError(index, N);
}

// Return conversion: a new Python reference (null with an error set on failure).
ZOR_API PyObject* ConvertMatrixToSequence(const float* matrix16);
inline PyObject* VellWrapReturnValueImpl(PyObject*, bool v) {
  return PyBool_FromLong(v);
}
inline PyObject* VellWrapReturnValueImpl(PyObject*, int32_t v) {
  return PyLong_FromLong(v);
}
inline PyObject* VellWrapReturnValueImpl(PyObject*, uint32_t v) {
  return PyLong_FromUnsignedLong(v);
}
inline PyObject* VellWrapReturnValueImpl(PyObject*, uint8_t v) {
  return PyLong_FromLong(v);
}
inline PyObject* VellWrapReturnValueImpl(PyObject*, uint16_t v) {
  return PyLong_FromLong(v);
}
inline PyObject* VellWrapReturnValueImpl(PyObject*, int64_t v) {
  return PyLong_FromLongLong(v);
}
inline PyObject* VellWrapReturnValueImpl(PyObject*, uint64_t v) {
  return PyLong_FromUnsignedLongLong(v);
}
inline PyObject* VellWrapReturnValueImpl(PyObject*, float v) {
  return PyFloat_FromDouble(v);
}
inline PyObject* VellWrapReturnValueImpl(PyObject*, double v) {
  return PyFloat_FromDouble(v);
}
// A native function returning a Python object hands over its reference (null = failure).
inline PyObject* VellWrapReturnValueImpl(PyObject*, PyObject* v) {
  return v;
}
ZOR_API PyObject* VellWrapReturnValueImpl(PyObject* args, const std::string& v);
ZOR_API PyObject* VellWrapReturnValueImpl(PyObject* args, const std::wstring& v);
ZOR_API PyObject* VellWrapReturnValueImpl(PyObject* args, const std::vector<std::string>& v);
ZOR_API PyObject* VellWrapReturnValueImpl(PyObject* args, const std::vector<std::wstring>& v);
ZOR_API PyObject* VellWrapReturnValueImpl(PyObject* args, const Matrix& v);

template <typename T, size_t N>
PyObject* VellWrapReturnValueImpl(PyObject*, const VellVec<T, N>& v) {
  PyObject* tuple = PyTuple_New(N);
  if (!tuple) return nullptr;
  for (size_t i = 0; i < N; ++i) {
    PyObject* item = std::is_floating_point_v<T>
                         ? PyFloat_FromDouble(static_cast<double>(v[i]))
                         : PyLong_FromLongLong(static_cast<long long>(v[i]));
    if (!item) {
      Py_DECREF(tuple);
      return nullptr;
    }
    PyTuple_SET_ITEM(tuple, i, item);
  }
  return tuple;
}
