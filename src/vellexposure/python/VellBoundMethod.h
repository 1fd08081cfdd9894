// A Python method of an engine class bound to a wrapper. It behaves like a built-in bound
// method (__self__, __name__, __doc__, calls with an argument tuple), but its blocks come from
// a free list and it is called through vectorcall, so the common `o.Method(a, b)` does not go
// through Python's allocator twice per call.
#pragma once

#include <Python.h>

#include "ZorExport.h"

// A new reference: def (a METH_VARARGS function) bound to self.
ZOR_API PyObject* VellNewBoundMethod(PyMethodDef* def, PyObject* self);
// The same for the wrapper's own read path, without the exported symbol's indirection.
PyObject* VellNewBoundMethodLocal(PyMethodDef* def, PyObject* self);
ZOR_API PyTypeObject* VellBoundMethodType();
