// The library's allocator: every allocation of the engine goes through these functions. The
// plain family keeps a byte count; the tracking family adds an owner tag for the memory
// tracker and the profiler; "/memoryGuards" on the command line surrounds every block with
// guard bytes that are checked when it is freed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ZorExport.h"

// Requests are limited to 32-bit sizes (guarded blocks store the size in 32 bits); a larger
// request fails like an exhausted heap, with the allocation-failure message and a null result.
inline constexpr size_t kZorMaxAllocationSize = UINT32_MAX;

// Guarded block layout: size word, front guard, the caller's data, back guard.
inline constexpr size_t kZorGuardFrontSize = 64;  // 4-byte size word + 60 bytes of 0xEE
inline constexpr size_t kZorGuardBackSize = 64;   // 64 bytes of 0xEF
inline constexpr size_t kZorGuardOverhead = kZorGuardFrontSize + kZorGuardBackSize;

// Plain family.
ZOR_API void* ZORMalloc(size_t size);
ZOR_API void ZORFree(void* ptr);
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
ZOR_API void* ZORMallocWithTracking(size_t size, const char* tag, const char* file, int32_t line);
ZOR_API void* ZORAlignedMallocWithTracking(size_t size, size_t alignment, const char* tag,
                                           const char* file, int32_t line);
ZOR_API void ZORFreeWithTracking(void* ptr);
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
