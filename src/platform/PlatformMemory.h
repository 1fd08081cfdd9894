// The process heap (glibc malloc) and the process's memory counters from /proc.
#pragma once

#include <malloc.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

inline void* PlatformProcessHeapAllocate(size_t size) { return std::malloc(size); }
inline void* PlatformProcessHeapReallocate(void* block, size_t size) { return std::realloc(block, size); }
inline void PlatformProcessHeapFree(void* block) { std::free(block); }
// The bytes the heap set aside for the block (at least what was asked for).
inline size_t PlatformProcessHeapBlockSize(const void* block) { return malloc_usable_size(const_cast<void*>(block)); }

// Resident bytes, and private bytes (anonymous resident plus swapped out), from
// /proc/self/status; false when the file cannot be read or lacks the fields.
bool PlatformReadProcessMemoryCounters(uint64_t& residentBytes, uint64_t& privateBytes);
