// The greenlet C API behind plain functions: greenlet.h keeps its API table in a static
// variable, so exactly one file of this library includes it.
#pragma once

#include <Python.h>

namespace stackless {

bool GreenletImport();
// New reference to the outermost greenlet of the calling thread.
PyObject* GreenletMainOfThread();
// A greenlet that calls `run()` when first switched to and then returns to `parent`.
PyObject* GreenletNew(PyObject* run, PyObject* parent);
// Switches to the greenlet without arguments; its result, or null with an exception.
PyObject* GreenletSwitch(PyObject* greenlet);
// Makes the running greenlet, about to return from its run, end into `next` instead of its
// parent: greenlet's own switch at the end is then the hand-over. False, nothing changed,
// when greenlet refuses.
bool GreenletEndInto(PyObject* running, PyObject* next);
bool GreenletIsGreenlet(PyObject* object);
// The pending exception is greenlet's own exit, thrown into a greenlet it destroys.
bool GreenletExitPending();

}  // namespace stackless
