// The debugger services on Linux: presence from /proc, output to stderr, SIGTRAP as the break.
#pragma once

#include <cstddef>

// True when a tracer (debugger) is attached to the process.
bool PlatformIsDebuggerPresent();

// Writes the bytes to the debugger output (stderr) in one call, so lines of different
// threads do not interleave.
void PlatformDebuggerOutput(const char* text, size_t length);
void PlatformDebuggerOutput(const char* text);

// Stops in an attached debugger; without one the signal ends the process.
void PlatformDebugBreak();
