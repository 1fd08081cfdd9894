// The OS object's script methods that live beside its class description, added to it in
// their places of the method table.
#pragma once

#include <Python.h>

#include <string>

#include "VellClass.h"
#include "os/VellOS.h"

// GetTime ... GetCpuTime: the clocks and the calendar conversions.
void VellOSAddTimeMethods(Ve::ClassBuilder<VellOS>& c);
// HeapCompact ... ShellExecute: heap, memory, title, patching and opening files or URLs.
void VellOSAddSystemMethods(Ve::ClassBuilder<VellOS>& c);
void VellOSAddProcessListMethod(Ve::ClassBuilder<VellOS>& c);
void VellOSAddMessageBoxMethod(Ve::ClassBuilder<VellOS>& c);

// The UTF-8 text of str(value), for a path, a name or a program argument: a NUL inside would
// cut it short, so it raises ValueError "embedded null character" as Python's own calls do.
bool VellSystemText(PyObject* value, std::string& text);
