// The `vell.heapq` submodule: binary heaps on Python lists in the natural order or a script's own.
#pragma once

#include <Python.h>

// Creates "vell.heapq", enters it in sys.modules and adds it to `vell` as "heapq"; false with
// a Python error set on failure.
bool VellCreateHeapqModule(PyObject* vell);
