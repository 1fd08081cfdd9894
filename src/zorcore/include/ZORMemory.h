// The library's allocator: every allocation of the engine goes through these functions. The
// plain family keeps a byte count; the tracking family adds an owner tag for the memory
// tracker and the profiler; "/memoryGuards" on the command line surrounds every block with
// guard bytes that are checked when it is freed.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "PlatformEngineHeap.h"
#include "ZorExport.h"
#include "ZorMemoryTracker.h"
#include "ZorTelemetryHooks.h"

// Requests are limited to 32-bit sizes (guarded blocks store the size in 32 bits); a larger
// request fails like an exhausted heap, with the allocation-failure message and a null result.
inline constexpr size_t kZorMaxAllocationSize = UINT32_MAX;

// Guarded block layout: size word, front guard, the caller's data, back guard.
inline constexpr size_t kZorGuardFrontSize = 64;  // 4-byte size word + 60 bytes of 0xEE
inline constexpr size_t kZorGuardBackSize = 64;   // 64 bytes of 0xEF
inline constexpr size_t kZorGuardOverhead = kZorGuardFrontSize + kZorGuardBackSize;

// Plain family (the pair itself is inline, below).
inline void* ZORMalloc(size_t size);
inline void ZORFree(void* ptr);
ZOR_API void* ZORMallocWithGuard(size_t size);
ZOR_API void ZORFreeWithGuard(void* ptr);
// The size the block was asked for (blocks keep it in front of the caller's data).
ZOR_API size_t ZORMSize(const void* ptr);
// Bytes currently allocated through this family: the sizes asked for, plus the guards of
// guarded blocks (64-bit: the process can hold more than 4 GB).
ZOR_API uint64_t ZORMallocUsage();
ZOR_API void* ZORRealloc(void* ptr, size_t size);
ZOR_API char* ZORStrDup(const char* text);
ZOR_API wchar_t* ZORWStrDup(const wchar_t* text);

// Aligned family: the 8 bytes before the returned pointer hold the underlying block.
ZOR_API void* ZORAlignedMalloc(size_t size, size_t alignment);
ZOR_API void ZORAlignedFree(void* ptr);
ZOR_API void* ZORAlignedRealloc(void* ptr, size_t size, size_t alignment);

// Tracking family: tag "owner/member", the caller's source file and line.
// (The tracked pair is inline too, below.)
inline void* ZORMallocWithTracking(size_t size, const char* tag, const char* file, int32_t line);
ZOR_API void* ZORAlignedMallocWithTracking(size_t size, size_t alignment, const char* tag,
                                           const char* file, int32_t line);
inline void ZORFreeWithTracking(void* ptr);
ZOR_API void ZORAlignedFreeWithTracking(void* ptr);
ZOR_API size_t ZORMSizeWithTracking(const void* ptr);
ZOR_API char* ZORStrDupWithTracking(const char* text, const char* tag, const char* file,
                                    int32_t line);
ZOR_API wchar_t* ZORWStrDupWithTracking(const wchar_t* text, const char* tag, const char* file,
                                        int32_t line);
ZOR_API void* ZORReallocWithTracking(void* ptr, size_t size, const char* tag, const char* file,
                                     int32_t line);
ZOR_API void* ZORAlignedReallocWithTracking(void* ptr, size_t size, size_t alignment,
                                            const char* tag, const char* file, int32_t line);

// True when the process was started with "/memoryGuards" (fixed for the process's life).
ZOR_API bool ZORMemoryGuardsEnabled();
// Heap validation: false when a live guarded block has a damaged guard (guard mode only).
ZOR_API bool ZORValidateGuardedBlocks();

// The process's working set (resident bytes) and page-file usage (private bytes: anonymous
// resident plus swapped out); false, outputs untouched, when they cannot be read.
ZOR_API bool ZorGetProcessMemoryInfo(uint64_t& workingSet, uint64_t& pagefileUsage);

// Corrupted guards, double frees and pointers the tracker does not know end in a debug break
// (SIGTRAP). A test may install a hook that runs instead; null restores the break.
using ZorMemoryBreakHook = void (*)();
ZOR_API ZorMemoryBreakHook ZorSetMemoryBreakHook(ZorMemoryBreakHook hook);

// ---- The plain pair ------------------------------------------------------------------------
// Inline: the pair runs for every block the engine takes, and a call level of its own around
// the heap's call measured as much as all the rest it adds over the heap. What follows is the
// pair's own machinery (ZORMemory.cpp), not for other callers.
//
// Every plain block starts with a header of this size holding the size asked for (16 bytes
// keep the caller's data at the heap's own alignment), so a free needs no size query.
inline constexpr size_t kZorPlainHeaderSize = 16;

// A thread's own count of the family's bytes: only its owner writes it. Allocations and frees
// count in words of their own, so the two sides of a pair do not wait on each other's update;
// the thread's share of the usage is their difference (64-bit, so neither wraps).
struct alignas(64) ZorUsageSlot {
  // The first size the slot does not take: past the request limit for a real slot, 0 for the
  // stand-in of a thread that has none, so one comparison sends both to the rare path.
  const uint64_t sizeBound;
  std::atomic<uintptr_t> owner{0};  // the owning thread's token, 0 when free
  std::atomic<uint64_t> allocated{0};
  std::atomic<uint64_t> freed{0};

  constexpr explicit ZorUsageSlot(uint64_t bound = uint64_t{kZorMaxAllocationSize} + 1)
      : sizeBound(bound) {}
};

inline bool ZorIsOwnUsageSlot(const ZorUsageSlot* slot) {
  return slot->sizeBound != 0;
}

// The calling thread's slot; the stand-in until its first plain count, again once the slot is
// given back, and always in guard mode. Initial-exec: one load from the thread's static block.
ZOR_API extern constinit thread_local ZorUsageSlot* t_zorUsageSlot
    __attribute__((tls_model("initial-exec")));

// The pair's rare cases: a thread without a slot, guard mode, a size over the limit, a heap
// that refuses.
[[gnu::cold]] ZOR_API void* ZorPlainMallocRare(size_t size);
[[gnu::cold]] ZOR_API void* ZorPlainMallocFailed(size_t size);
[[gnu::cold]] ZOR_API void ZorPlainFreeRare(void* ptr);

// A plain block's heap block, the size its header holds, and the caller's data behind a header
// just written.
inline unsigned char* ZorPlainHeapBlock(void* ptr) {
  return static_cast<unsigned char*>(ptr) - kZorPlainHeaderSize;
}
inline size_t ZorPlainSize(const void* ptr) {
  size_t size;
  std::memcpy(&size, static_cast<const unsigned char*>(ptr) - kZorPlainHeaderSize, sizeof size);
  return size;
}
inline void* ZorPlainData(void* block, size_t size) {
  std::memcpy(block, &size, sizeof size);
  return static_cast<unsigned char*>(block) + kZorPlainHeaderSize;
}

// Plain stores, not interlocked adds: the slot has one writer. A reader takes the freed word
// before the allocated one, and the release here orders a block's allocation before its free,
// so the difference it reads never counts a free without its allocation.
inline void ZorUsageSlotAllocated(ZorUsageSlot* slot, uint64_t bytes) {
  slot->allocated.store(slot->allocated.load(std::memory_order_relaxed) + bytes,
                        std::memory_order_relaxed);
}
inline void ZorUsageSlotFreed(ZorUsageSlot* slot, uint64_t bytes) {
  slot->freed.store(slot->freed.load(std::memory_order_relaxed) + bytes, std::memory_order_release);
}

ZOR_API inline void* ZORMalloc(size_t size) {
  ZorUsageSlot* slot = t_zorUsageSlot;
  if (size >= slot->sizeBound) [[unlikely]]
    return ZorPlainMallocRare(size);
  // Counted before the call, so that nothing but the size has to outlive it.
  ZorUsageSlotAllocated(slot, size);
  void* block = PlatformEngineHeapAllocate(size + kZorPlainHeaderSize);
  if (block == nullptr) [[unlikely]]
    return ZorPlainMallocFailed(size);
  return ZorPlainData(block, size);
}

ZOR_API inline void ZORFree(void* ptr) {
  if (ptr == nullptr) return;
  ZorUsageSlot* slot = t_zorUsageSlot;
  if (!ZorIsOwnUsageSlot(slot)) [[unlikely]]
    return ZorPlainFreeRare(ptr);
  ZorUsageSlotFreed(slot, ZorPlainSize(ptr));
  PlatformEngineHeapFree(ZorPlainHeapBlock(ptr));
}

// ---- The tracked pair ----------------------------------------------------------------------
// With the tracker and the profiler both off there is nothing to record, and the tracked pair
// is the plain pair: inline as well, since nearly every block of the engine (every object, every
// container) comes through it. The recorded forms are in ZORMemoryTracking.cpp.

// Neither the memory tracker nor the profiler listens. Turning tracking on does not take the
// allocation lock, so a call racing with it ends the same way with or without the lock.
inline bool ZorNothingToRecord() {
  return !ZorMemoryTrackingEnabled.load(std::memory_order_relaxed) && !ZorTelemetryIsLoaded();
}

ZOR_API void* ZorMallocRecorded(size_t size, const char* tag, const char* file, int32_t line);
ZOR_API void ZorFreeRecorded(void* ptr);

ZOR_API inline void* ZORMallocWithTracking(size_t size, const char* tag, const char* file,
                                           int32_t line) {
  if (ZorNothingToRecord()) [[likely]]
    return ZORMalloc(size);
  return ZorMallocRecorded(size, tag, file, line);
}

ZOR_API inline void ZORFreeWithTracking(void* ptr) {
  if (ptr == nullptr) return;
  if (ZorNothingToRecord()) [[likely]]
    return ZORFree(ptr);
  ZorFreeRecorded(ptr);
}
