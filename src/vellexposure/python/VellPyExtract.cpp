// Python to native conversion rules, and the return conversions that need more than a line.
#include "python/VellPyExtract.h"

#include <limits>

#include "PyCpp.h"
#include "python/VellPyErrors.h"

namespace {

// An int that does not fit `long long` reads as out of range, never as a pending error.
bool ReadLongLong(PyObject* value, long long& out) {
  int overflow = 0;
  out = PyLong_AsLongLongAndOverflow(value, &overflow);
  // An int such as 2**63 sets overflow without raising. The value -1 is also a legitimate result,
  // so it counts as a failure only together with a pending error.
  if (overflow != 0 || (out == -1 && PyErr_Occurred())) {
    PyErr_Clear();
    return false;
  }
  return true;
}

// Numbers of float members: float or a subclass, or exactly int (so bool is refused).
bool ReadNumber(PyObject* value, double& out) {
  if (PyFloat_Check(value)) {
    out = PyFloat_AS_DOUBLE(value);
    return true;
  }
  if (PyLong_CheckExact(value)) {
    out = PyLong_AsDouble(value);
    // An int too large for a double raises OverflowError and returns -1.0. The int -1 converts to
    // the same number, so the pending error tells them apart.
    if (out == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();
      return false;
    }
    return true;
  }
  return false;
}

// These overloads let ReadSequence pick the element rule from its output type. A float is read as
// a double first, so that NarrowToFloat can refuse what does not fit.
bool ReadElement(PyObject* item, float& out) {
  double d;
  return ReadNumber(item, d) && VellPyDetail::NarrowToFloat(d, out);
}

bool ReadElement(PyObject* item, double& out) {
  return ReadNumber(item, out);
}
bool ReadElement(PyObject* item, int32_t& out) {
  return VellExtractInt(item, out);
}

// A sequence of at most maxCount elements, written in order; a bad element stops the read
// with the elements before it already written.
template <typename T>
bool ReadSequence(PyObject* value, T* out, size_t maxCount) {
  if (!PySequence_Check(value)) return false;
  const Py_ssize_t length = PySequence_Size(value);
  // The length can come from a Python __len__ that raises. That counts as a refusal, and the error
  // is cleared so that the caller can set its own.
  if (length < 0) {
    PyErr_Clear();
    return false;
  }
  // Shorter sequences are accepted, and the caller is not told the length. With maxCount 4, (1, 2)
  // writes out[0] and out[1] and leaves out[2] and out[3] as they were.
  if (static_cast<size_t>(length) > maxCount) return false;
  for (Py_ssize_t i = 0; i < length; ++i) {
    // The item is a new reference, held until its element has been read. Fetching it can run
    // Python code and fail even below the length measured earlier, for instance if a list has
    // shrunk.
    PyCpp::Ref item = PyCpp::Ref::Steal(PySequence_GetItem(value, i));
    if (!item) {
      PyErr_Clear();
      return false;
    }
    if (!ReadElement(item.get(), out[i])) return false;
  }
  return true;
}

bool Utf8Of(PyObject* value, std::string& out) {
  Py_ssize_t size = 0;
  if (const char* utf8 = PyUnicode_AsUTF8AndSize(value, &size)) {
    // The size is passed along so that embedded NULs survive in the std::string.
    out.assign(utf8, static_cast<size_t>(size));
    return true;
  }
  // Text that came from undecodable bytes goes back to those bytes.
  PyErr_Clear();
  // The strict encoder refuses lone surrogates. With surrogateescape, U+DC80 to U+DCFF turn back
  // into the bytes 0x80 to 0xFF, so U+DCFF becomes 0xFF. Other lone surrogates, such as U+D800,
  // still fail.
  PyCpp::Ref bytes =
      PyCpp::Ref::Steal(PyUnicode_AsEncodedString(value, "utf-8", "surrogateescape"));
  if (!bytes) {
    PyErr_Clear();
    return false;
  }
  out.assign(PyBytes_AS_STRING(bytes.get()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.get())));
  return true;
}

bool WideOf(PyObject* text, std::wstring& out) {
  Py_ssize_t size = 0;
  // Python allocates this buffer and the caller owns it, so it has to go back through PyMem_Free
  // once copied.
  wchar_t* chars = PyUnicode_AsWideCharString(text, &size);
  if (!chars) {
    PyErr_Clear();
    return false;
  }
  out.assign(chars);  // up to the first NUL
  PyMem_Free(chars);
  return true;
}

}  // namespace

bool VellExtractBool(PyObject* value, bool& out) {
  // Bool is a subclass of int and passes too. Floats and None are refused, with out left
  // unchanged.
  if (!PyLong_Check(value)) return false;
  out = Py_SIZE(value) != 0;
  return true;
}

bool VellExtractIntAny(PyObject* value, int32_t& out) {
  long long v = 0;
  // The range test relies on ReadLongLong having filled v, so it comes last. PyLong_Check lets
  // bool through, so True reads as 1, and out is written only on success.
  if (!PyLong_Check(value) || !ReadLongLong(value, v) || v < std::numeric_limits<int32_t>::min() ||
      v > std::numeric_limits<int32_t>::max())
    return false;
  out = static_cast<int32_t>(v);
  return true;
}

bool VellExtractDouble(PyObject* value, double& out) {
  return ReadNumber(value, out);
}

bool VellExtractFloat(PyObject* value, float& out) {
  return ReadElement(value, out);
}

bool VellExtractVector(PyObject* value, float* out, size_t maxCount) {
  return ReadSequence(value, out, maxCount);
}
bool VellExtractVector(PyObject* value, double* out, size_t maxCount) {
  return ReadSequence(value, out, maxCount);
}
bool VellExtractVector(PyObject* value, int32_t* out, size_t maxCount) {
  return ReadSequence(value, out, maxCount);
}

bool VellExtractMatrix(PyObject* value, float* out, size_t totalCount) {
  // A count of 16 means four rows of four, and 9 means three rows of three.
  const size_t rows = totalCount == 16 ? 4 : totalCount == 9 ? 3 : 0;
  if (!PySequence_Check(value)) return false;
  const Py_ssize_t length = PySequence_Size(value);
  if (length < 0) {
    PyErr_Clear();
    return false;
  }
  // The number of rows must match exactly, while ReadSequence below treats the row width as a
  // maximum.
  if (static_cast<size_t>(length) != rows) return false;
  for (size_t r = 0; r < rows; ++r) {
    PyCpp::Ref row = PyCpp::Ref::Steal(PySequence_GetItem(value, static_cast<Py_ssize_t>(r)));
    if (!row) {
      PyErr_Clear();
      return false;
    }
    // Rows are stored one after another: in a 4x4 matrix, row 2 fills out[8] to out[11]. When a
    // later row is refused, the earlier ones have already been written.
    if (!ReadSequence(row.get(), out + r * rows, rows)) return false;
  }
  return true;
}

// Text is stored as UTF-8, while bytes are copied verbatim without a check that they are valid
// UTF-8.
bool VellExtractString(PyObject* value, std::string& out) {
  if (PyUnicode_Check(value)) return Utf8Of(value, out);
  if (PyBytes_Check(value)) {
    out.assign(PyBytes_AS_STRING(value), static_cast<size_t>(PyBytes_GET_SIZE(value)));
    return true;
  }
  return false;
}

bool VellExtractWString(PyObject* value, std::wstring& out) {
  if (PyUnicode_Check(value)) return WideOf(value, out);
  if (PyBytes_Check(value)) {
    // The reverse of the fallback in Utf8Of: a byte that is not valid UTF-8 becomes a lone
    // surrogate instead of failing the conversion, so 0xFF reads as U+DCFF.
    PyCpp::Ref text = PyCpp::Ref::Steal(
        PyUnicode_DecodeUTF8(PyBytes_AS_STRING(value), PyBytes_GET_SIZE(value), "surrogateescape"));
    if (!text) {
      PyErr_Clear();
      return false;
    }
    return WideOf(text.get(), out);
  }
  return false;
}

// ---- typed extraction -------------------------------------------------------------------

namespace {

// An int within [low, high] (by default T's own range), stored as T; out of range is
// OverflowError, another type TypeError.
template <typename T>
bool ReadIntArgument(PyObject* value, T& out, int32_t index, const char* typeText,
                     long long low = std::numeric_limits<T>::min(),
                     long long high = std::numeric_limits<T>::max()) {
  if (!PyLong_Check(value)) return VellRaiseArgumentError(index, typeText);
  long long v = 0;
  // For uint8_t, 255 is stored and 256 raises OverflowError, while 1.5 has already left above with
  // TypeError. The bounds are long long, so they can be wider than T, as the uint32_t overload
  // needs.
  if (!ReadLongLong(value, v) || v < low || v > high)
    return VellRaiseArgumentError(index, typeText, PyExc_OverflowError);
  out = static_cast<T>(v);
  return true;
}

}  // namespace

// The second read only chooses the exception: 1e300 is a number but no float, so it gives
// OverflowError, while a str gives TypeError.
bool VellExtractArgumentImpl(PyObject* value, float& out, int32_t index) {
  if (VellExtractFloat(value, out)) return true;
  double d;  // a number that is refused is one beyond float's range
  return VellRaiseArgumentError(index, "float",
                                ReadNumber(value, d) ? PyExc_OverflowError : PyExc_TypeError);
}

bool VellExtractArgumentImpl(PyObject* value, double& out, int32_t index) {
  return VellExtractDouble(value, out) || VellRaiseArgumentError(index, "double");
}

// Any object is accepted, None included. The pointer is borrowed, so a callee that keeps it must
// take its own reference.
bool VellExtractArgumentImpl(PyObject* value, PyObject*& out, int32_t) {
  out = value;
  return true;
}

bool VellExtractIntArgument(PyObject* value, int32_t& out, int32_t index) {
  return ReadIntArgument(value, out, index, "int");
}

// The low bound is that of int32_t: -1 is stored as 4294967295, while -2147483649 raises
// OverflowError.
bool VellExtractArgumentImpl(PyObject* value, uint32_t& out, int32_t index) {
  // Negative values are reinterpreted, as a 32-bit int was.
  return ReadIntArgument(value, out, index, "unsigned int", INT32_MIN, UINT32_MAX);
}

bool VellExtractArgumentImpl(PyObject* value, uint8_t& out, int32_t index) {
  return ReadIntArgument(value, out, index, "uint8_t");
}

bool VellExtractArgumentImpl(PyObject* value, uint16_t& out, int32_t index) {
  return ReadIntArgument(value, out, index, "uint16_t");
}

bool VellExtractArgumentImpl(PyObject* value, bool& out, int32_t index) {
  return VellExtractBool(value, out) || VellRaiseArgumentError(index, "bool");
}

bool VellExtractArgumentImpl(PyObject* value, int64_t& out, int32_t index) {
  return ReadIntArgument(value, out, index, "int64_t");
}

// ReadIntArgument cannot serve this type, because its maximum does not fit the long long bounds.
// The signed read comes first and covers negatives; the unsigned one then takes 2**63 to 2**64 -
// 1.
bool VellExtractArgumentImpl(PyObject* value, uint64_t& out, int32_t index) {
  if (!PyLong_Check(value)) return VellRaiseArgumentError(index, "uint64_t");
  long long v = 0;
  if (ReadLongLong(value, v)) {
    out = static_cast<uint64_t>(v);  // negative values sign-extend
    return true;
  }
  const unsigned long long u = PyLong_AsUnsignedLongLong(value);
  // The largest uint64_t equals the error value, so only a pending error marks a failure. Values
  // from 2**64 up and those below -2**63 end here.
  if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    return VellRaiseArgumentError(index, "uint64_t", PyExc_OverflowError);
  }
  out = u;
  return true;
}

// The pointer refers to memory owned by the Python object, so it is valid only while that object
// lives. There is no buffer for re-encoded text, so a str with lone surrogates is refused here,
// although the std::string overload can accept it.
bool VellExtractArgumentImpl(PyObject* value, const char*& out, int32_t index) {
  if (PyUnicode_Check(value)) {
    out = PyUnicode_AsUTF8(value);
    if (out) return true;
    PyErr_Clear();
  } else if (PyBytes_Check(value)) {
    out = PyBytes_AS_STRING(value);
    return true;
  }
  return VellRaiseArgumentError(index, "string");
}

bool VellExtractArgumentImpl(PyObject* value, std::string& out, int32_t index) {
  return VellExtractString(value, out) || VellRaiseArgumentError(index, "string");
}

bool VellExtractArgumentImpl(PyObject* value, std::wstring& out, int32_t index) {
  return VellExtractWString(value, out) || VellRaiseArgumentError(index, "wstring");
}

// A refusal can leave out partly filled, because the elements are written as they are read.
bool VellExtractArgumentImpl(PyObject* value, Matrix& out, int32_t index) {
  return VellExtractMatrix(value, out.v, 16) ||
         VellRaiseArgumentError(index,
                                "((float, float, float, float),(float, float, float, float),"
                                "(float, float, float, float),(float, float, float, float))");
}

// ---- return conversion ------------------------------------------------------------------

PyObject* ConvertMatrixToSequence(const float* m) {
  // Each group of four consecutive floats becomes one inner tuple, the layout VellExtractMatrix
  // reads back.
  return Py_BuildValue("((ffff)(ffff)(ffff)(ffff))", m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7],
                       m[8], m[9], m[10], m[11], m[12], m[13], m[14], m[15]);
}

PyObject* VellWrapReturnValueImpl(PyObject*, const std::string& v) {
  return PyCpp::FromUtf8(v);
}
PyObject* VellWrapReturnValueImpl(PyObject*, const std::wstring& v) {
  return PyCpp::FromWide(v);
}
PyObject* VellWrapReturnValueImpl(PyObject*, const Matrix& v) {
  return ConvertMatrixToSequence(v.v);
}

namespace {
template <typename S>
PyObject* ListOf(const std::vector<S>& items) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(items.size()));
  if (!list) return nullptr;
  for (size_t i = 0; i < items.size(); ++i) {
    PyObject* item = VellWrapReturnValueImpl(nullptr, items[i]);
    if (!item) {
      // Releasing the list also releases the items already stored; slots not yet filled are null
      // and are skipped.
      Py_DECREF(list);
      return nullptr;
    }
    // The list takes over the item's reference, so there is no Py_DECREF here. The macro does not
    // release an old entry, which suits only a newly made list.
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
  }
  return list;
}
}  // namespace

PyObject* VellWrapReturnValueImpl(PyObject*, const std::vector<std::string>& v) {
  return ListOf(v);
}
PyObject* VellWrapReturnValueImpl(PyObject*, const std::vector<std::wstring>& v) {
  return ListOf(v);
}
