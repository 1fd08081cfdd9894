// Synchro: tasklets sleep on the wall or the simulation clock and yield the frame; once a
// frame Tick wakes the due sleepers, runs the scripted tickers and releases the yielders.
#pragma once

#include <Python.h>

#include <cstdint>

#include "ZorExport.h"

// A new Synchro object (type "Synchro"), or null with a Python error.
ZOR_API PyObject* SynchroNew();
ZOR_API bool SynchroCheck(PyObject* object);
// The per-frame step; true.
ZOR_API bool SynchroTick(PyObject* synchro);
// The calling tasklet yields the frame: what it was released with, or null with an error.
ZOR_API PyObject* SynchroYield(PyObject* synchro);
ZOR_API void SynchroShiftSimSleepers(PyObject* synchro, int64_t oldSimTime, int64_t newSimTime);
// Ends the sleepers and yielders with TaskletExit; afterwards sleeping returns at once.
ZOR_API void SynchroShutdown(PyObject* synchro);
// The yielders and sleepers of the newest history record; false when there is none.
ZOR_API bool SynchroLatestRecord(PyObject* synchro, int32_t& yielders, int32_t& sleepers);
