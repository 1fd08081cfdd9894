// The built-in module `runhost` that the host adds to its interpreter.
#pragma once

#include <Python.h>

PyMODINIT_FUNC PyInit_runhost();

// Puts the host's builtin `UnmarshalError` in place (the marshal reader raises it).
bool VellInstallHostBuiltins();
