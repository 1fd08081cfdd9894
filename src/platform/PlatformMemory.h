// The process heap (glibc malloc) and the process's memory counters from /proc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

inline void* PlatformProcessHeapAllocate(size_t size) {
  return std::malloc(size);
}
inline void* PlatformProcessHeapReallocate(void* block, size_t size) {
  return std::realloc(block, size);
}
inline void PlatformProcessHeapFree(void* block) {
  std::free(block);
}

// Resident bytes, and private bytes (anonymous resident plus swapped out), from
// /proc/self/statm when the machine has no swap, else from /proc/self/status; false when the
// file cannot be read or lacks the fields.
bool PlatformReadProcessMemoryCounters(uint64_t& residentBytes, uint64_t& privateBytes);

// The process's page faults so far (minor and major); 0 when they cannot be read.
uint64_t PlatformPageFaultCount();

// Asks for huge pages over the whole 2 MiB pages inside a large block that is not touched yet:
// a large download then takes a page fault per 2 MiB instead of per 4 KiB. Best effort.
void PlatformAdviseHugePages(void* block, size_t size);

// Fresh read-write pages of their own (zeroed, committed on first touch), or null; released
// whole with the same size.
void* PlatformCommitPages(size_t size);
void PlatformReleasePages(void* block, size_t size);
