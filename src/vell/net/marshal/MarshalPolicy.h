// Turning names from a stream back into objects, under the marshal singleton's policy: the
// script's whitelist, the default whitelist, or (collecting mode, trusted input) the blacklist.
#pragma once

#include <Python.h>

struct Marshal;

// The object a dotted name denotes (new reference), through the cache. Null with an error;
// *refused tells a policy refusal from a name that does not resolve.
PyObject* MarshalResolve(Marshal* m, PyObject* fullName, bool* refused = nullptr);
// The pickle hook: module and attribute names, never cached.
PyObject* MarshalFindGlobal(Marshal* m, PyObject* module, PyObject* name);
// statGlobals[key] += 1 when statGlobals is a dict; false with an error.
bool MarshalCountGlobal(Marshal* m, PyObject* key);
