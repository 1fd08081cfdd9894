// A private heap: memory kept apart from the process heap, for bookkeeping that must not
// disturb (or be counted by) the allocators it watches. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>

struct PlatformHeap;

PlatformHeap* PlatformHeapCreate();
// Releases every block of the heap at once.
void PlatformHeapDestroy(PlatformHeap* heap);
// Null when the system refuses more memory.
void* PlatformHeapAlloc(PlatformHeap* heap, size_t size);
void PlatformHeapFree(PlatformHeap* heap, void* block);
// Walks every block under the heap's lock and sums the requested sizes of the busy ones;
// false for a null heap.
bool PlatformHeapUsedSize(PlatformHeap* heap, size_t* bytes);
