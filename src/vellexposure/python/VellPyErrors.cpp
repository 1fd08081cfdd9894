// The Python boundary's error convention.
#include "python/VellPyErrors.h"

#include "python/VellPyLog.h"

// Turns native failures into pending Python exceptions. PyThunkLeave takes a call's result and
// gives a null one an error if none is pending, using the log's last error text. Numeric codes are
// resolved to exception classes through a table of getters, and the getters return borrowed
// references. The argument helpers set an exception and return false, so an extraction can end
// with "read it or raise" in one expression.
PyObject* VellGetModuleError() {
  static PyObject* error = PyErr_NewException("vell.error", PyExc_Exception, nullptr);
  return error;
}

// A result, or a null with an error already pending, passes through unchanged, so a more specific
// error wins. Only a null without one becomes vell.error, as when the copier in CopyOrClone logs
// its failure without raising.
PyObject* PyThunkLeave(PyObject* result) {
  if (result || PyErr_Occurred()) return result;
  const std::string last = VellPyLastLoggedError();
  PyErr_SetString(VellGetModuleError(), last.empty() ? "Unknown error" : last.c_str());
  return nullptr;
}

PyObject* VellGetExceptionVellStdIndexError() {
  return PyExc_IndexError;
}
PyObject* VellGetExceptionVellStdKeyError() {
  return PyExc_KeyError;
}
PyObject* VellGetExceptionVellStdAssertionError() {
  return PyExc_AssertionError;
}
PyObject* VellGetExceptionVellStdAttributeError() {
  return PyExc_AttributeError;
}
PyObject* VellGetExceptionVellStdEofError() {
  return PyExc_EOFError;
}
// IOError is an alias of OSError in Python 3, so this returns the same class as the OSError
// getter.
PyObject* VellGetExceptionVellStdIOError() {
  return PyExc_OSError;
}
PyObject* VellGetExceptionVellStdMemoryError() {
  return PyExc_MemoryError;
}
PyObject* VellGetExceptionVellStdOSError() {
  return PyExc_OSError;
}
PyObject* VellGetExceptionVellStdOverflowError() {
  return PyExc_OverflowError;
}
PyObject* VellGetExceptionVellStdRuntimeError() {
  return PyExc_RuntimeError;
}
PyObject* VellGetExceptionVellStdTypeError() {
  return PyExc_TypeError;
}
PyObject* VellGetExceptionVellStdValueError() {
  return PyExc_ValueError;
}

PyObject* VellGetExceptionForErrorCode(int32_t code) {
  using Getter = PyObject* (*)();
  // The position in the table is the code, so reordering or removing an entry changes what the
  // later codes raise. Slot 0 is only a placeholder.
  static constexpr Getter byCode[] = {
      nullptr,
      VellGetExceptionVellStdIndexError,
      VellGetExceptionVellStdKeyError,
      VellGetExceptionVellStdAssertionError,
      VellGetExceptionVellStdAttributeError,
      VellGetExceptionVellStdEofError,
      VellGetExceptionVellStdIOError,
      VellGetExceptionVellStdMemoryError,
      VellGetExceptionVellStdOSError,
      VellGetExceptionVellStdOverflowError,
      VellGetExceptionVellStdRuntimeError,
      VellGetExceptionVellStdTypeError,
  };
  // Codes 1 to 11 pick an entry, for example 9 gives OverflowError. Zero, negative codes and
  // anything from 12 up end as ValueError.
  if (code >= 1 && code < static_cast<int32_t>(std::size(byCode))) return byCode[code]();
  return VellGetExceptionVellStdValueError();
}

void DummyFunction() {}

bool VellRaiseArgumentError(int32_t index, const char* typeText, PyObject* errorClass) {
  PyErr_Format(errorClass ? errorClass : PyExc_TypeError,
               "Could not match argument %i to expected type: %s.", index, typeText);
  return false;
}

bool VellRaiseSequenceArgumentError(int32_t index, size_t maxCount) {
  PyErr_Format(
      PyExc_TypeError,
      "Could not match argument %i to expected type: sequence of max %zu numbers expected.", index,
      maxCount);
  return false;
}

bool VellRaiseCallbackArgumentError(int32_t index) {
  PyErr_Format(PyExc_TypeError, "Could not match argument %i to expected type: function expected.",
               index);
  return false;
}

// Null args count as -1, a size no tuple has. Otherwise args must be a tuple, because
// PyTuple_GET_SIZE does not check.
bool VellCheckArgumentCount(PyObject* args, int32_t count, int32_t optionalCount) {
  return VellCheckArgumentCountOf(args ? PyTuple_GET_SIZE(args) : -1, count, optionalCount);
}

bool VellRaiseArgumentCount(Py_ssize_t given, int32_t count, int32_t optionalCount) {
  // With count 3 and optionalCount 1, one given argument is below 2 and reports 3 arguments; four
  // given report 2 arguments (1 optional).
  if (given < count - optionalCount)
    PyErr_Format(PyExc_TypeError, "Function expects %i arguments.", count);
  else
    PyErr_Format(PyExc_TypeError, "Function expects %i arguments (%d optional).",
                 count - optionalCount, optionalCount);
  return false;
}

void VellRaiseDeadWrapper() {
  PyErr_SetString(PyExc_RuntimeError, "The Vell object is no longer valid, i.e. NULL");
}

// The value must not be null, since its type name goes into the message.
void VellRaiseMemberTypeError(const char* memberName, int32_t typeCode, PyObject* value,
                              PyObject* errorClass) {
  PyErr_Format(errorClass ? errorClass : PyExc_TypeError, "%s is type %d, got %s", memberName,
               typeCode, Py_TYPE(value)->tp_name);
}
