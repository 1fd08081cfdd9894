// Start-up of the routing layer: the module `vell.net`, the host transport's calls and the
// batch thread.
#pragma once

#include <Python.h>

// Adds `vell.net` to the module; the layer itself starts once a process. False with a Python
// error only when the module cannot be made.
bool VellNetInit(PyObject* vell);
