// Errors that reach the person in a plain python3 (no host): see VellPlainModeEcho.cpp.
#pragma once

#include <Python.h>

#include "ZorExport.h"
#include "ZorLog.h"

// Echoes the log's warnings and errors to stderr and hands the Python errors the binding can
// only log to sys.unraisablehook too (the module's docstring says how to stop the echo).
ZOR_API void VellStartPlainModeEcho();
// Stops the echo (a host with listeners of its own, or a script: vell.RemovePlainModeEcho()).
ZOR_API void VellRemovePlainModeEcho();
// The echo's listener (warnings and errors in the debugger line format, sys.stderr's own log
// left out), which a host registers as its own echo too.
ZOR_API void VellStderrEcho(ZorLogChannel_t& channel, ZOR::LogType type, uint32_t flags,
                            const char* text);
