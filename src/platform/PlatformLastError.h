// The calling thread's last error, as a Windows error code (what scripts and the error
// classes of vell.win32 speak), and the code for a POSIX errno.
#pragma once

#include <cstdint>

uint32_t PlatformGetLastError();
void PlatformSetLastError(uint32_t code);
// ENOENT gives 2 (file not found), EACCES 5, ...; an errno without a counterpart gives 31
// (a device error: the general failure).
uint32_t PlatformWindowsErrorFromErrno(int error);
// The errno of a code (the first errno that gives it), EINVAL when none does.
int PlatformErrnoFromWindowsError(uint32_t code);
// Sets the last error from errno and returns the code.
uint32_t PlatformSetLastErrorFromErrno(int error);
