// The memory tracker: with "/memoryTracking" (or ZorEnableMemoryTracking) every allocation
// of the tracking allocator leaves a record (address, size, owner tag, file, line, optionally
// the call stack), so bad frees are caught and memory can be reported by owner. Its own
// bookkeeping lives on a private heap, never on the tracking allocator.
//
// Binary dump (ZorMemoryTrackerDumpBinary), little endian, no padding:
//   u32 N (records held, freed ones included), u32 M (names),
//   M x { u32 hash, u32 length L, L bytes of text, no terminator }          (hash order)
//   N x { u64 address, u32 size, u32 tag hash, u32 module hash, u32 file hash,
//         i32 line, u32 depth D, D x u64 code address }                     (address order)
// Addresses are 8 bytes on this 64-bit build; every other field is 32 bits.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "ZorExport.h"

struct PlatformHeap;

// True from the moment the tracker exists until it is destroyed; readers only test it.
ZOR_API extern std::atomic<bool> ZorMemoryTrackingEnabled;
// While set, each newly recorded allocation also records its call stack (at most 32 frames).
ZOR_API extern std::atomic<bool> ZorMemoryTrackerCaptureCallstacks;

// Creates the tracker once; later calls do nothing.
ZOR_API void ZorEnableMemoryTracking();
// Destroys the tracker and every record.
ZOR_API void ZorDisableMemoryTracking();
ZOR_API bool ZorMemoryTrackerIsEnabled();

// Records an allocation, replacing an earlier record of the address; false without a tracker
// or for a null address. A live record at the address is reported as a double add.
ZOR_API bool ZorMemoryTrackerAdd(const void* address, uint32_t size, const char* tag,
                                 const char* file, int32_t line);
// Marks the allocation freed (the record stays until the address is allocated again); false
// without a tracker, for an address never recorded, and for one already freed, which is
// not counted down a second time.
ZOR_API bool ZorMemoryTrackerRemove(const void* address);
// True when the address is a live tracked allocation; always true while tracking is off.
ZOR_API bool ZorMemoryTrackerIsValid(const void* address);
// True when the tracker holds the address as an allocation already freed; logs nothing.
ZOR_API bool ZorMemoryTrackerIsFreed(const void* address);

// Live records and their bytes; false and 0 without a tracker.
ZOR_API bool ZorMemoryTrackerGetCount(uint32_t& count);
ZOR_API bool ZorMemoryTrackerGetSize(uint64_t& bytes);
// The same, saturated at 4 GiB - 1.
ZOR_API bool ZorMemoryTrackerGetSize(uint32_t& bytes);

// Reports; nothing is written without a tracker or when the file cannot be opened.
ZOR_API void ZorMemoryTrackerDumpText(const char* fileName);
ZOR_API void ZorMemoryTrackerDumpBinary(const char* fileName);
ZOR_API void ZorMemoryTrackerDumpSummary(FILE* file);

// Bytes in the busy blocks of a private heap; -1 for a heap that cannot be walked.
ZOR_API int64_t ZorGetHeapUsedSize(PlatformHeap* heap);
// The private heap of the tracker's records (created on first use).
ZOR_API PlatformHeap* ZorGetTrackingHeap();
