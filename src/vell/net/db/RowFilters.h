// `vell.pyos.XUtil_Filter` and `XUtil_Index`: selecting and indexing large row sets natively.
#pragma once

#include <Python.h>

#include <cstdint>

#include "ZorExport.h"

class IVellPyOS;

// The pyos method XUtil_Filter (self: the pyos wrapper).
PyObject* PyXUtilFilter(PyObject* self, PyObject* args);
// XUtil_Index for the Python side `pyos`: a tasklet that may block yields after each
// `beNiceSliceMs` of indexing.
PyObject* DBRowsIndex(IVellPyOS& pyos, int32_t beNiceSliceMs, PyObject* args);

// What indexing asks of the tasklet scheduler between rows.
struct RowIndexScheduling {
  bool (*canBlock)(IVellPyOS* pyos);
  float (*msSinceSwitch)(IVellPyOS* pyos);
  // Asks for a wake-up without delay and yields the tasklet; false with the yield's error.
  bool (*yield)(IVellPyOS* pyos);
};

// Puts a scheduling in place for tests (null: the real one again).
ZOR_API void RowIndexSetScheduling(const RowIndexScheduling* scheduling);
