// The Python boundary's error convention: the module's error class, PyThunkLeave, the
// standard exception getters, the argument-error texts (produced only here), and the keeper of
// a caller's pending error.
#pragma once

#include <Python.h>

#include <cstdint>
#include <utility>

#include "ZorAssert.h"
#include "ZorExport.h"

// `vell.error`: created on first use, kept for the process.
ZOR_API PyObject* VellGetModuleError();

// A null result without a pending Python error becomes `vell.error` with the last
// error-level log text, or "Unknown error".
ZOR_API PyObject* PyThunkLeave(PyObject* result);

// Debug builds check every success the binding reports at its boundary (attribute read and
// write, typed call): a Python error still pending there is a fault of the native answer that
// came through, which the assertion's call stack shows. Release builds check nothing.
inline void VellAssertNoPendingError() {
#ifndef NDEBUG
  ZORAssert(!PyErr_Occurred(), "success reported with a Python error pending", "VellPythonObject");
#endif
}

// The Python error pending when it is made, kept aside for its scope and pending again when
// the scope ends (whatever was raised meanwhile is dropped): native work that may run Python
// while a caller's error is in flight leaves that error as it found it.
class VellPyErrorKeeper {
 public:
  VellPyErrorKeeper() { PyErr_Fetch(&m_type, &m_value, &m_traceback); }
  ~VellPyErrorKeeper() {
    if (m_keeping) PyErr_Restore(m_type, m_value, m_traceback);
  }
  VellPyErrorKeeper(const VellPyErrorKeeper&) = delete;
  VellPyErrorKeeper& operator=(const VellPyErrorKeeper&) = delete;

  bool HasError() const { return m_type != nullptr; }
  // Borrowed; null when no error was pending.
  PyObject* Type() const { return m_type; }
  PyObject* Value() const { return m_value; }
  PyObject* Traceback() const { return m_traceback; }
  // Makes the kept value an instance of the kept type.
  void Normalize() { PyErr_NormalizeException(&m_type, &m_value, &m_traceback); }
  // The kept error pending again now, in place of whatever is pending.
  void Restore() {
    m_keeping = false;
    PyErr_Restore(std::exchange(m_type, nullptr), std::exchange(m_value, nullptr),
                  std::exchange(m_traceback, nullptr));
  }
  // The kept error dropped: the scope ends with whatever is pending then.
  void Discard() {
    m_keeping = false;
    Py_CLEAR(m_type);
    Py_CLEAR(m_value);
    Py_CLEAR(m_traceback);
  }

 private:
  PyObject* m_type = nullptr;
  PyObject* m_value = nullptr;
  PyObject* m_traceback = nullptr;
  bool m_keeping = true;
};

// A result leaving through the boundary: a null one through PyThunkLeave, a non-null one checked.
inline PyObject* VellLeave(PyObject* result) {
  if (!result) [[unlikely]]
    return PyThunkLeave(nullptr);
  VellAssertNoPendingError();
  return result;
}

ZOR_API PyObject* VellGetExceptionVellStdIndexError();
ZOR_API PyObject* VellGetExceptionVellStdKeyError();
ZOR_API PyObject* VellGetExceptionVellStdAssertionError();
ZOR_API PyObject* VellGetExceptionVellStdAttributeError();
ZOR_API PyObject* VellGetExceptionVellStdEofError();
ZOR_API PyObject* VellGetExceptionVellStdIOError();
ZOR_API PyObject* VellGetExceptionVellStdMemoryError();
ZOR_API PyObject* VellGetExceptionVellStdOSError();
ZOR_API PyObject* VellGetExceptionVellStdOverflowError();
ZOR_API PyObject* VellGetExceptionVellStdRuntimeError();
ZOR_API PyObject* VellGetExceptionVellStdTypeError();
ZOR_API PyObject* VellGetExceptionVellStdValueError();
ZOR_API PyObject* VellGetExceptionForErrorCode(int32_t code);
ZOR_API void DummyFunction();

// "Could not match argument %i to expected type: %s." (TypeError unless another class is given).
ZOR_API bool VellRaiseArgumentError(int32_t index, const char* typeText,
                                    PyObject* errorClass = nullptr);
// "Could not match argument %i to expected type: sequence of max %zu numbers expected."
ZOR_API bool VellRaiseSequenceArgumentError(int32_t index, size_t maxCount);
// "Could not match argument %i to expected type: function expected."
ZOR_API bool VellRaiseCallbackArgumentError(int32_t index);
// Checks an argument tuple against N parameters of which the last K are optional.
ZOR_API bool VellCheckArgumentCount(PyObject* args, int32_t count, int32_t optionalCount);
// The TypeError for a number of arguments outside what VellCheckArgumentCountOf admits; false.
ZOR_API bool VellRaiseArgumentCount(Py_ssize_t given, int32_t count, int32_t optionalCount);
// The same for a number of arguments (-1: no argument tuple at all). Inline: every bound call
// checks its count, and only a wrong one needs the call that raises.
inline bool VellCheckArgumentCountOf(Py_ssize_t given, int32_t count, int32_t optionalCount) {
  if (given >= count - optionalCount && given <= count) [[likely]]
    return true;
  return VellRaiseArgumentCount(given, count, optionalCount);
}
// "The Vell object is no longer valid, i.e. NULL"
ZOR_API void VellRaiseDeadWrapper();
// "%s is type %d, got %s": a member value Python could not store (TypeError unless given).
ZOR_API void VellRaiseMemberTypeError(const char* memberName, int32_t typeCode, PyObject* value,
                                      PyObject* errorClass = nullptr);
