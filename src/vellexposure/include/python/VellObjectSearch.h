// Searches of object graphs from Python: by class (the `Find` methods), by interface
// (`vell.FindInterface`) and for routes between two objects (`vell.FindRoute`). Tool functions:
// they allocate per visited object and wrap every result.
#pragma once

#include <Python.h>

#include "IRoot.h"
#include "ZorExport.h"

// Find by class from root with the arguments "O|iii" (class name or names, maxLevel, prune,
// nParents): a new list, or null with a Python error.
ZOR_API PyObject* VellFindByClass(IRoot* root, PyObject* args);
