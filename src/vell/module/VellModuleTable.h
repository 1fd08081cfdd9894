// What the Python side's start-up adds to the `vell` module from the other subsystems: a
// table of entries run in order, each with its set-up and whether a failure ends the start-up;
// and the methods the db module lends to `vell.pyos`. The OS folder reaches the other
// subsystems only through here.
#pragma once

#include <Python.h>

#include <span>

#include "ZorExport.h"

class VellPyOS;

struct VellModuleEntry {
  const char* name;
  // Adds the entry to `vell`; false with a Python error.
  bool (*setUp)(PyObject* vell, VellPyOS& pyos);
  // A required entry that fails ends the start-up; an optional one is left out, its error
  // cleared.
  bool required;
};

// In the start-up's order.
std::span<const VellModuleEntry> VellModuleEntries();
// Sets up the entries in order; false, with the Python error pending, at the first required
// one that fails.
ZOR_API bool VellSetUpModuleEntries(PyObject* vell, VellPyOS& pyos,
                                    std::span<const VellModuleEntry> entries = VellModuleEntries());

// `vell.pyos.XUtil_Index` and `XUtil_Filter`, bound at their places in the Python OS object's
// class block.
PyObject* VellPyOSXUtilIndex(PyObject* self, PyObject* args);
PyObject* VellPyOSXUtilFilter(PyObject* self, PyObject* args);
