// The module `vell.db`: the row types and the type codes.
#pragma once

#include <Python.h>

// Creates `vell.db` and gives `vell` the two row types; false with an error when anything
// cannot be added.
bool InitDBModule(PyObject* vell);
