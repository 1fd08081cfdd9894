// A Python method of an engine class bound to a wrapper. It behaves like a built-in bound
// method (__self__, __name__, __doc__, calls with an argument tuple), but its blocks come from
// a free list and it is called through vectorcall, so the common `o.Method(a, b)` does not go
// through Python's allocator twice per call.
#pragma once

#include <Python.h>

#include "ZorExport.h"

// The array form of a typed method: called by bound methods without an argument tuple.
using VellFastMethod = PyObject* (*)(PyObject* self, PyObject* const* args, Py_ssize_t count);
ZOR_API void VellRegisterFastMethod(PyCFunction tupleForm, VellFastMethod arrayForm);
ZOR_API VellFastMethod VellFindFastMethod(PyCFunction tupleForm);

// A new reference: def (a METH_VARARGS or METH_NOARGS function) bound to self; with an array
// form the calls skip the argument tuple.
ZOR_API PyObject* VellNewBoundMethod(PyMethodDef* def, PyObject* self,
                                     VellFastMethod arrayForm = nullptr);
// The same for the wrapper's own read path, without the exported symbol's indirection.
PyObject* VellNewBoundMethodLocal(PyMethodDef* def, PyObject* self, VellFastMethod arrayForm);
ZOR_API PyTypeObject* VellBoundMethodType();
// A new reference: the descriptor of def in owner's dictionary. A call through the type, or a
// read that binds it, goes through the same call as a bound method.
PyObject* VellNewMethodDescriptor(PyTypeObject* owner, PyMethodDef* def);
