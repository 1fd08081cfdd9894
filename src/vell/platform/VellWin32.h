// vell.win32: the module of Windows services for scripts, with their Linux meanings, and the
// exception classes of Windows and CryptoAPI error codes.
#pragma once

#include <Python.h>

#include <cstdint>

#include "ZorExport.h"

// Creates "vell.win32", puts it into sys.modules and adds it to parent as "win32"; false
// (with no error left pending) when a part could not be made.
ZOR_API bool initwin32(PyObject* parent);

// Raises the class of the Windows error code (0: the thread's last error), or OSError when it
// has none, with the file name when one is given; returns null.
ZOR_API PyObject* RaiseWin32Error(const char* fileName, uint32_t code);

// For a failed system call: the class of the errno's Windows code when that class stands for
// this very errno, else the OSError subclass Python picks for it (IsADirectoryError, ...),
// with the code as `winerror` either way; returns null.
ZOR_API PyObject* RaiseWin32ErrorFromErrno(const char* fileName, int error);

// Plain OSError (the subclass Python picks) for a Windows code, with the text (null: the
// system's text for the code) and the code as `winerror`; returns null.
PyObject* VellRaiseWindowsError(uint32_t code, const char* text);

// The exception classes and their map (filled into the module by initwin32).
size_t VellWin32ErrorClassCount();
bool VellWin32AddErrorClasses(PyObject* module);
// The integer constants of the module.
bool VellWin32AddConstants(PyObject* module);
