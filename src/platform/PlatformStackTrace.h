// Stack capture and symbol look-up on Linux: the unwinder, dladdr and the modules' ELF symbol
// tables (hidden and static functions are not in the dynamic symbol table).
#pragma once

#include <cstddef>
#include <cstdint>

// Captures up to capacity return addresses of the calling thread, starting in the caller of
// this function. Inside a tasklet the walk stays within the tasklet's own stack. Returns the
// number stored.
uint32_t PlatformCaptureStack(uintptr_t* addresses, uint32_t capacity);

// Loads what capture needs on first use (the unwinder), so later captures do not allocate.
void PlatformPrepareStackCapture();

// The demangled name of the function holding the code address and the address's distance
// from its start. False when no symbol covers the address (name is then empty).
bool PlatformLookupSymbol(uintptr_t address, char* name, size_t nameSize, uintptr_t& displacement);
