// `vell.pyos` script methods that live beside its class description, added in their places
// of the method table.
#pragma once

#include "VellClass.h"
#include "os/VellPyOS.h"

// AddExitProc, GetArg, GetEnv, DumpState, write.
void VellPyOSAddExitAndEnvironmentMethods(Ve::ClassBuilder<VellPyOS>& c);
// SpyDirectory ... BeNice.
void VellPyOSAddSystemMethods(Ve::ClassBuilder<VellPyOS>& c);
// GetMaxRunTime, SetMaxRunTime.
void VellPyOSAddRunTimeMethods(Ve::ClassBuilder<VellPyOS>& c);
