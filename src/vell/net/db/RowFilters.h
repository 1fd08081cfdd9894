// `vell.pyos.XUtil_Filter` and `XUtil_Index`: selecting and indexing large row sets natively.
#pragma once

#include <Python.h>

#include "ZorExport.h"

class VellPyOS;

// pyos methods (self: the pyos wrapper).
PyObject* PyXUtilFilter(PyObject* self, PyObject* args);
PyObject* PyXUtilIndex(PyObject* self, PyObject* args);

// What indexing asks of the tasklet scheduler between rows.
struct RowIndexScheduling {
  bool (*canBlock)(VellPyOS* pyos);
  float (*msSinceSwitch)(VellPyOS* pyos);
  // Asks for a wake-up without delay and yields the tasklet; false with the yield's error.
  bool (*yield)(VellPyOS* pyos);
};

// Puts a scheduling in place for tests (null: the real one again).
ZOR_API void RowIndexSetScheduling(const RowIndexScheduling* scheduling);
