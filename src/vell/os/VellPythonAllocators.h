// The host's allocators of the Python runtime. `PythonAllocatorHooks`: the runtime's raw
// allocations (slot 0) and its small-object arenas (slot 1) go through the core tracking
// allocator under the tag "Python", so they count in its total and, while tracking is on, in
// the tracker. `PyZOR_BlockMalloc` (start-up argument "pythonUseVirtualAlloc"): the arenas are
// whole blocks of fresh pages instead, counted in "Vell/Memory/PythonBlockAlloc".
//
// Only the host installs them, before its interpreter exists, and never takes them out: every
// block the runtime frees through them was allocated through them. A plain interpreter keeps
// its own allocators and the Python figure stays 0.
#pragma once

#include <cstdint>

#include "ZorExport.h"

// Once; later calls do nothing.
ZOR_API void VellInstallPythonAllocators(bool blockAllocator);
// Bytes the runtime holds through the hooks and the block allocator; 0 when not installed.
ZOR_API int64_t VellPythonAllocatedBytes();
// Live blocks x block size of the block allocator.
ZOR_API uint64_t VellPythonBlockBytes();
