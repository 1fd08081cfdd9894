// The built-in module `runhost` that the host adds to its interpreter.
#pragma once

#include <Python.h>

PyMODINIT_FUNC PyInit_runhost();
