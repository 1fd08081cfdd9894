// The tracking family: the plain operations plus the memory tracker's records and the
// profiler's events, under one process-wide recursive lock while either of them listens.
#include <pthread.h>

#include <cinttypes>
#include <cstring>
#include <cwchar>

#include "ZORMemory.h"
#include "ZORMemoryInternal.h"
#include "ZorLog.h"
#include "ZorMemoryTracker.h"
#include "ZorTelemetryHooks.h"

namespace {

// Recursive (the string copies allocate while holding it) and constant-initialised, so it
// exists before the first static initialiser allocates and is never destroyed while exit
// handlers may still free. Taken before the tracker's own mutex, never after it.
pthread_mutex_t s_allocationLock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

class AllocationLock {
 public:
  AllocationLock() { pthread_mutex_lock(&s_allocationLock); }
  ~AllocationLock() { pthread_mutex_unlock(&s_allocationLock); }
  AllocationLock(const AllocationLock&) = delete;
  AllocationLock& operator=(const AllocationLock&) = delete;
};

// With the tracker and the profiler both off (ZorNothingToRecord, ZORMemory.h) there is nothing
// for the lock to order, and taking it would make every thread's tracked allocations queue on
// one mutex; such calls run as their plain forms.

// Requests above 32 bits were refused before any block existed, so the size always fits.
void RecordAllocation(void* ptr, size_t size, const char* tag, const char* file, int32_t line) {
  if (ptr == nullptr) return;
  const auto size32 = static_cast<uint32_t>(size);
  if (ZorMemoryTrackerIsEnabled()) ZorMemoryTrackerAdd(ptr, size32, tag, file, line);
  if (ZorTelemetryIsLoaded()) ZorTelemetryReportAlloc(ptr, size32, tag, file, line);
}

// The tracker's validity check of a pointer about to be freed or measured, with the
// operation's name for the message (none for the reallocations). False for a bad pointer.
bool CheckTrackedPointer(const void* ptr, const char* operation) {
  if (ZorMemoryTrackerIsValid(ptr)) return true;
  if (operation != nullptr) {
    ZorMemoryLogError("%s: Pointer 0x%016" PRIXPTR " is not valid for the heap", operation,
                      reinterpret_cast<uintptr_t>(ptr));
  }
  ZorMemoryDebugBreak();
  return false;
}

// A block the tracker saw freed already: handing it to the heap again would corrupt it, so
// execution past the break leaves it alone. Blocks the tracker never saw are real heap blocks.
bool IsSecondFree(const void* ptr, bool valid) {
  return !valid && ZorMemoryTrackerIsFreed(ptr);
}

// Both reallocations: the tracker and profiler move from the old block to the new one only
// when the reallocation succeeded; on failure the old block is still live and stays recorded.
template <class Reallocate>
void* TrackedReallocate(void* ptr, size_t size, const char* tag, const char* file, int32_t line,
                        Reallocate reallocate) {
  if (ZorNothingToRecord()) return reallocate();
  AllocationLock lock;
  if (ptr != nullptr && IsSecondFree(ptr, CheckTrackedPointer(ptr, nullptr))) return nullptr;
  void* block = reallocate();
  if (block == nullptr && ptr != nullptr) return nullptr;
  if (ZorTelemetryIsLoaded()) ZorTelemetryReportFree(ptr);
  if (ptr != nullptr && ZorMemoryTrackerIsEnabled()) ZorMemoryTrackerRemove(ptr);
  RecordAllocation(block, size, tag, file, line);
  return block;
}

// The recorded form of the aligned pair, out of line: with nothing to record the pair stays
// a jump to its plain form that saves no registers.

[[gnu::noinline]] void* AlignedMallocRecorded(size_t size, size_t alignment, const char* tag,
                                              const char* file, int32_t line) {
  AllocationLock lock;
  void* block = ZORAlignedMalloc(size, alignment);
  RecordAllocation(block, size, tag, file, line);
  return block;
}

[[gnu::noinline]] void AlignedFreeRecorded(void* ptr) {
  AllocationLock lock;
  if (ZorTelemetryIsLoaded()) ZorTelemetryReportFree(ptr);
  if (ZorMemoryTrackerIsEnabled()) ZorMemoryTrackerRemove(ptr);
  ZORAlignedFree(ptr);
}

}  // namespace

namespace {

// The inline pair stays exported for callers without the header (see ZORMemory.cpp).
struct ExportedTrackedPair {
  void* (*allocate)(size_t, const char*, const char*, int32_t);
  void (*free)(void*);
};
[[gnu::used]] constinit const ExportedTrackedPair s_exportedTrackedPair{&ZORMallocWithTracking,
                                                                        &ZORFreeWithTracking};

}  // namespace

// The tracked pair's common case is inline (ZORMemory.h); these are its recorded forms.
void* ZorMallocRecorded(size_t size, const char* tag, const char* file, int32_t line) {
  AllocationLock lock;
  void* block = ZORMalloc(size);
  RecordAllocation(block, size, tag, file, line);
  return block;
}

void ZorFreeRecorded(void* ptr) {
  AllocationLock lock;
  if (ZorTelemetryIsLoaded()) ZorTelemetryReportFree(ptr);
  if (IsSecondFree(ptr, CheckTrackedPointer(ptr, "ZORFreeWithTracking"))) return;
  if (ZorMemoryTrackerIsEnabled()) ZorMemoryTrackerRemove(ptr);
  ZORFree(ptr);
}

void* ZORAlignedMallocWithTracking(size_t size, size_t alignment, const char* tag, const char* file,
                                   int32_t line) {
  if (ZorNothingToRecord()) [[likely]]
    return ZORAlignedMalloc(size, alignment);
  return AlignedMallocRecorded(size, alignment, tag, file, line);
}

void ZORAlignedFreeWithTracking(void* ptr) {
  if (ptr == nullptr) return;
  if (ZorNothingToRecord()) [[likely]]
    return ZORAlignedFree(ptr);
  AlignedFreeRecorded(ptr);
}

size_t ZORMSizeWithTracking(const void* ptr) {
  if (ZorNothingToRecord()) return ZORMSize(ptr);
  AllocationLock lock;
  CheckTrackedPointer(ptr, "ZORMSizeWithTracking");
  return ZORMSize(ptr);
}

char* ZORStrDupWithTracking(const char* text, const char* tag, const char* file, int32_t line) {
  if (ZorNothingToRecord()) return ZORStrDup(text);
  AllocationLock lock;
  if (text == nullptr) return nullptr;
  const size_t bytes = std::strlen(text) + 1;
  auto* copy = static_cast<char*>(ZORMallocWithTracking(bytes, tag, file, line));
  if (copy != nullptr) std::memcpy(copy, text, bytes);
  return copy;
}

wchar_t* ZORWStrDupWithTracking(const wchar_t* text, const char* tag, const char* file,
                                int32_t line) {
  if (ZorNothingToRecord()) return ZORWStrDup(text);
  AllocationLock lock;
  if (text == nullptr) return nullptr;
  const size_t bytes = (std::wcslen(text) + 1) * sizeof(wchar_t);
  auto* copy = static_cast<wchar_t*>(ZORMallocWithTracking(bytes, tag, file, line));
  if (copy != nullptr) std::memcpy(copy, text, bytes);
  return copy;
}

void* ZORReallocWithTracking(void* ptr, size_t size, const char* tag, const char* file,
                             int32_t line) {
  return TrackedReallocate(ptr, size, tag, file, line, [&] { return ZORRealloc(ptr, size); });
}

void* ZORAlignedReallocWithTracking(void* ptr, size_t size, size_t alignment, const char* tag,
                                    const char* file, int32_t line) {
  return TrackedReallocate(ptr, size, tag, file, line,
                           [&] { return ZORAlignedRealloc(ptr, size, alignment); });
}
