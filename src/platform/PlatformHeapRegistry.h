// Heaps by 32-bit id, for the reports that name and size them. Id 1 is the C library's heap
// (the process heap, the CRT heap and the allocator heap unless the engine heap runs on
// mimalloc, which then has an id of its own); every private heap takes the next id when it
// is created. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>

struct PlatformHeap;

using PlatformHeapId = uint32_t;
inline constexpr PlatformHeapId kPlatformCLibraryHeapId = 1;

PlatformHeapId PlatformProcessHeapId();
PlatformHeapId PlatformCrtHeapId();
// The heap under the engine's plain allocators.
PlatformHeapId PlatformAllocatorHeapId();
// 0 for a null or unknown heap.
PlatformHeapId PlatformHeapIdOf(PlatformHeap* heap);
// Writes up to capacity ids in creation order; returns how many heaps there are.
size_t PlatformHeapIds(PlatformHeapId* ids, size_t capacity);
// Busy bytes of the heap; -1 for an id that names no heap ("cannot be locked").
int64_t PlatformHeapIdUsedBytes(PlatformHeapId id);

// Kept by PlatformHeapCreate and PlatformHeapDestroy.
void PlatformHeapRegistryAdd(PlatformHeap* heap);
void PlatformHeapRegistryRemove(PlatformHeap* heap);
