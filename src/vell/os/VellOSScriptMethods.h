// The OS object's script methods that live beside its class description, added to it in
// their places of the method table.
#pragma once

#include "VellClass.h"
#include "os/VellOS.h"

// GetTime ... GetCpuTime: the clocks and the calendar conversions.
void VellOSAddTimeMethods(Ve::ClassBuilder<VellOS>& c);
// HeapCompact ... ShellExecute: heap, memory, title, patching and opening files or URLs.
void VellOSAddSystemMethods(Ve::ClassBuilder<VellOS>& c);
void VellOSAddProcessListMethod(Ve::ClassBuilder<VellOS>& c);
void VellOSAddMessageBoxMethod(Ve::ClassBuilder<VellOS>& c);
