// The Python boundary's error convention: the module's error class, PyThunkLeave, the
// standard exception getters, and the argument-error texts (produced only here).
#pragma once

#include <Python.h>

#include <cstdint>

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
// The same for a number of arguments (-1: no argument tuple at all).
ZOR_API bool VellCheckArgumentCountOf(Py_ssize_t given, int32_t count, int32_t optionalCount);
// "The Vell object is no longer valid, i.e. NULL"
ZOR_API void VellRaiseDeadWrapper();
// "%s is type %d, got %s": a member value Python could not store (TypeError unless given).
ZOR_API void VellRaiseMemberTypeError(const char* memberName, int32_t typeCode, PyObject* value,
                                      PyObject* errorClass = nullptr);
