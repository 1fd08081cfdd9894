// The heap under the engine's plain allocators. mimalloc where the build has it, opened
// privately (by absolute path, local symbols, entry points looked up by name), so that the
// malloc and operator new it also exports never become the process's: Python, greenlet and
// every other library keep the C library's heap, and no block is ever freed by the other
// allocator. The sanitizer builds, which must see every block, use the C library's heap.
//
// The heap is chosen once, by the first call of any of these functions, and never changes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// A line of its own: every allocation and free of every thread reads it, and nothing written
// may share it.
struct alignas(64) PlatformEngineHeapEntries {
  std::atomic<void* (*)(size_t)> allocate;
  std::atomic<void (*)(void*)> free;
  std::atomic<void* (*)(void*, size_t)> reallocate;
  std::atomic<size_t (*)(const void*)> usableSize;
};

// Until the heap is chosen every entry leads to the choice, then to the chosen heap. Exported:
// the engine's inline allocator pair reads it in every module that allocates.
extern __attribute__((visibility("default"))) PlatformEngineHeapEntries g_platformEngineHeap;

// Null when the heap refuses.
inline void* PlatformEngineHeapAllocate(size_t size) {
  return g_platformEngineHeap.allocate.load(std::memory_order_acquire)(size);
}
inline void PlatformEngineHeapFree(void* block) {
  g_platformEngineHeap.free.load(std::memory_order_acquire)(block);
}
// Null when the heap refuses; the old block then stays valid. A size of 0 gives a block.
inline void* PlatformEngineHeapReallocate(void* block, size_t size) {
  return g_platformEngineHeap.reallocate.load(std::memory_order_acquire)(block, size);
}
// The bytes the block really has (at least what was asked for).
inline size_t PlatformEngineHeapUsableSize(const void* block) {
  return g_platformEngineHeap.usableSize.load(std::memory_order_acquire)(block);
}

// "mimalloc" or "C library".
const char* PlatformEngineHeapName();
// Whether the block lies in mimalloc's memory; false for every block with the C library's heap.
bool PlatformEngineHeapIsMimallocBlock(const void* block);
// The bytes mimalloc has committed for the process; false with the C library's heap.
bool PlatformEngineHeapCommittedBytes(size_t* bytes);
