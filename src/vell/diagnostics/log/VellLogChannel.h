// `vell.LogChannel` and the log echo to a Python function.
#pragma once

#include <Python.h>

#include "ZorExport.h"

// The type object, built on first use (null with a Python error when it cannot be).
ZOR_API PyTypeObject* VellLogChannelType();
// Adds the type to the module as "LogChannel"; false with a Python error.
ZOR_API bool VellAddLogChannelType(PyObject* module);
// Installs the echo function (None removes it); the threshold is clamped to 0..3.
ZOR_API void SetLogEchoCallback(int threshold, PyObject* function);
