// The tracker: records by address in an ordered map on the private tracking heap, names in
// a fixed region, totals, and the three reports. Every operation runs under the tracker's
// mutex ("MemoryTracker"/"m_mutex", taken after the allocation lock); nothing is logged while
// it is held, since logging can allocate and other threads wait on the lock in that order.
#include "ZorMemoryTracker.h"

#include <algorithm>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <vector>

#include "PlatformHeap.h"
#include "ZORMemory.h"
#include "ZorAssert.h"
#include "ZorLog.h"
#include "ZorMemoryTrackerNameTable.h"
#include "ZorMutex.h"
#include "ZorStackTrace.h"

// A block's address leads to one record: adding stores it, and removing only flags it as freed and
// takes it out of the totals, so a later check can tell a freed address from one that was never
// added. The add, remove, query and dump operations each open a TrackerAccess, which holds the
// mutex and yields nothing when tracking is off. Those that report a problem copy what they need,
// release the access and only then log. ZorEnableMemoryTracking has to run first, since it builds
// both the mutex and the tracker.
std::atomic<bool> ZorMemoryTrackingEnabled{false};
std::atomic<bool> ZorMemoryTrackerCaptureCallstacks{false};

namespace {

// Created on first use and not destroyed here, so it serves one tracker after another when
// tracking is switched off and on again.
PlatformHeap* TrackingHeap() {
  static PlatformHeap* s_heap = PlatformHeapCreate();
  return s_heap;
}

// Standard-container allocator on the tracking heap, so the tracker never feeds itself.
template <typename T>
struct TrackingHeapAllocator {
  using value_type = T;
  TrackingHeapAllocator() = default;
  template <typename U>
  TrackingHeapAllocator(const TrackingHeapAllocator<U>&) {}

  T* allocate(size_t n) {
    // The division check keeps n * sizeof(T) from wrapping to a small size. An oversized request
    // and a failed one both end as bad_alloc, which the add and summary operations catch.
    void* block =
        n <= SIZE_MAX / sizeof(T) ? PlatformHeapAlloc(TrackingHeap(), n * sizeof(T)) : nullptr;
    if (block == nullptr) throw std::bad_alloc();
    return static_cast<T*>(block);
  }
  void deallocate(T* block, size_t) { PlatformHeapFree(TrackingHeap(), block); }

  // All instances draw on the same heap, so one may free what another allocated and containers can
  // hand over their storage.
  template <typename U>
  bool operator==(const TrackingHeapAllocator<U>&) const {
    return true;
  }
};

template <typename Key, typename Value>
using TrackingHeapMap =
    std::map<Key, Value, std::less<Key>, TrackingHeapAllocator<std::pair<const Key, Value>>>;

// Copying a record copies the stack pointer, not the addresses behind it, so just one copy may own
// and release them. There is no destructor to do it: ReleaseStack has to run before a record is
// overwritten or the map is destroyed.
struct AllocationRecord {
  uint32_t size = 0;
  uint32_t moduleHash = 0;
  uint32_t tagHash = 0;
  uint32_t fileHash = 0;
  int32_t line = 0;
  uint32_t stackDepth = 0;
  uintptr_t* stack = nullptr;  // stackDepth addresses on the tracking heap, or null
  // A freed record keeps its size, names and stack until the address is added again or tracking
  // ends.
  bool freed = false;
};

void ReleaseStack(AllocationRecord& record) {
  PlatformHeapFree(TrackingHeap(), record.stack);
  record.stack = nullptr;
  record.stackDepth = 0;
}

constexpr const char* kUnknownName = "<Unknown>";

// A pointer as the texts print it ("%p"): 16 upper-case hex digits; "0x%p" adds the prefix.
#define ZOR_PTR_DIGITS "%016" PRIXPTR
#define ZOR_PTR_FORMAT "0x" ZOR_PTR_DIGITS

struct ZorMemoryTracker {
  // Both totals cover only records that are not flagged freed. They must change together with that
  // flag, under the mutex.
  uint32_t liveCount = 0;
  uint64_t liveBytes = 0;
  ZorMemoryTrackerNameTable names;
  TrackingHeapMap<uintptr_t, AllocationRecord> records;

  const char* NameOf(uint32_t hash) const {
    // Hash 0 stands for no name and skips the lookup; a hash that the table does not hold gets the
    // same placeholder.
    const char* text = hash ? names.Find(hash) : nullptr;
    return text ? text : kUnknownName;
  }
};

// The mutex outlives every tracker: it is built with the first one and kept for the process,
// so an operation racing with ZorDisableMemoryTracking finds the tracker gone rather than freed.
alignas(ZorMutex) unsigned char s_mutexStorage[sizeof(ZorMutex)];
// Null until tracking is first enabled, which is how ZorDisableMemoryTracking knows that there is
// nothing to lock.
ZorMutex* s_mutex = nullptr;
std::once_flag s_mutexOnce;
std::atomic<ZorMemoryTracker*> s_memoryTracker{nullptr};

// Holds the tracker's mutex and the tracker, if there is one, for a scope.
class TrackerAccess {
 public:
  TrackerAccess() {
    // Besides being a quick way out, this load guards the mutex pointer: the tracker is published
    // after the mutex is built, so seeing a tracker means s_mutex is set.
    if (s_memoryTracker.load(std::memory_order_acquire) == nullptr) return;
    s_mutex->Lock();
    m_locked = true;
    // Loaded again under the lock, because tracking may have been disabled while this thread
    // waited. The lock can then be held with no tracker, which is why m_locked is kept apart from
    // m_tracker.
    m_tracker = s_memoryTracker.load(std::memory_order_acquire);
  }
  ~TrackerAccess() {
    if (m_locked) s_mutex->Unlock();
  }
  TrackerAccess(const TrackerAccess&) = delete;
  TrackerAccess& operator=(const TrackerAccess&) = delete;

  ZorMemoryTracker* operator->() const { return m_tracker; }
  ZorMemoryTracker& operator*() const { return *m_tracker; }
  explicit operator bool() const { return m_tracker != nullptr; }
  // Ends the access early so that the caller can log. Records and names reached through the
  // tracker must not be used afterwards; clearing m_locked keeps the destructor from unlocking a
  // second time.
  void Release() {
    if (m_locked) s_mutex->Unlock();
    m_locked = false;
    m_tracker = nullptr;
  }

 private:
  bool m_locked = false;
  ZorMemoryTracker* m_tracker = nullptr;
};

// A record's texts copied out, so that they can be logged after the mutex is released;
// fixed buffers, since nothing may allocate while the mutex is held.
struct RecordTexts {
  char tag[128] = {};
  char file[256] = {};
  uint32_t size = 0;
  int32_t line = 0;
};

RecordTexts CopyTexts(const ZorMemoryTracker& tracker, const AllocationRecord& record) {
  RecordTexts texts;
  // Longer names are cut to fit: a tag keeps at most 127 bytes and a file name 255, each with its
  // terminator.
  std::snprintf(texts.tag, sizeof texts.tag, "%s", tracker.NameOf(record.tagHash));
  std::snprintf(texts.file, sizeof texts.file, "%s", tracker.NameOf(record.fileHash));
  texts.size = record.size;
  texts.line = record.line;
  return texts;
}

// Call this only after the access is released, since it logs.
void LogAlreadyFreed(ZOR::LogType type, const void* address, const RecordTexts& texts) {
  ZOR::LogFuncChannel(ZorGetDefaultLogChannel(), type, 0,
                      "Pointer " ZOR_PTR_FORMAT " has already been freed (%s, %d)",
                      reinterpret_cast<uintptr_t>(address), texts.tag,
                      static_cast<int32_t>(texts.size));
}

// Written byte by byte so the file is the same on any host: 0x12345678 goes out as 78 56 34 12.
void WriteLittleEndian32(FILE* file, uint32_t value) {
  unsigned char bytes[4] = {
      static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
      static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
  fwrite(bytes, 1, sizeof bytes, file);
}

void WriteLittleEndian64(FILE* file, uint64_t value) {
  WriteLittleEndian32(file, static_cast<uint32_t>(value));
  WriteLittleEndian32(file, static_cast<uint32_t>(value >> 32));
}

}  // namespace

void ZorEnableMemoryTracking() {
  std::call_once(s_mutexOnce,
                 [] { s_mutex = new (s_mutexStorage) ZorMutex("MemoryTracker", "m_mutex", 0); });
  ZorMutexScoped lock(*s_mutex);
  // Enabling twice keeps the existing tracker with its records.
  if (s_memoryTracker.load(std::memory_order_acquire) != nullptr) return;
  // From the process heap, never from the tracking allocator it watches.
  void* mem = std::malloc(sizeof(ZorMemoryTracker));
  ZORAssert(mem != nullptr, "mem != nullptr");
  if (mem == nullptr) return;
  auto* tracker = new (mem) ZorMemoryTracker;
  ZorLoadDbgHelp();
  // Published only once the tracker is fully built, because other threads may use it from here on.
  // The flag follows last, so a thread that sees it set through an acquire load also sees the
  // tracker.
  s_memoryTracker.store(tracker, std::memory_order_release);
  ZorMemoryTrackingEnabled.store(true, std::memory_order_release);
}

void ZorDisableMemoryTracking() {
  ZorMemoryTracker* tracker = nullptr;
  if (s_mutex != nullptr) {
    ZorMutexScoped lock(*s_mutex);
    // Taking the lock waits for an operation in progress to finish. Threads queued behind it then
    // find null on their second load, and only one caller can receive the tracker to destroy.
    tracker = s_memoryTracker.exchange(nullptr, std::memory_order_acq_rel);
    ZorMemoryTrackingEnabled.store(false, std::memory_order_release);
    if (tracker != nullptr) {
      // The map's destructor would free the records but not the stacks they point to.
      for (auto& [address, record] : tracker->records) ReleaseStack(record);
      tracker->~ZorMemoryTracker();
      std::free(tracker);
    }
  }
  ZORAssert(tracker != nullptr, "s_memoryTracker", "ZORMemoryTracker");
  // Balances the load made when this tracker was enabled. The pointer is only compared here, as
  // its memory has been returned already.
  if (tracker != nullptr) ZorReleaseDbgHelp();
}

// Takes no lock, so the answer may be outdated as soon as it is returned.
bool ZorMemoryTrackerIsEnabled() {
  return s_memoryTracker.load(std::memory_order_acquire) != nullptr;
}

// Returns true once the record is stored, even if it replaced a live one and errors were logged. A
// null address, no tracker, or no memory for the map entry gives false.
bool ZorMemoryTrackerAdd(const void* address, uint32_t size, const char* tag, const char* file,
                         int32_t line) {
  if (address == nullptr) return false;
  TrackerAccess tracker;
  if (!tracker) return false;

  auto key = reinterpret_cast<uintptr_t>(address);
  AllocationRecord record;
  record.size = size;
  record.moduleHash = tracker->names.Intern("module");
  record.tagHash = tracker->names.Intern(tag);
  record.fileHash = tracker->names.Intern(file);
  record.line = line;
  if (ZorMemoryTrackerCaptureCallstacks.load(std::memory_order_relaxed)) {
    ZorCallStack stack;
    ZorGetStackTrace(stack);
    // The count is capped so that the copy below stays within the fixed address array.
    uint32_t depth = std::min(stack.count, kZorCallStackDepth);
    record.stack =
        depth
            ? static_cast<uintptr_t*>(PlatformHeapAlloc(TrackingHeap(), depth * sizeof(uintptr_t)))
            : nullptr;
    // If the stack's memory cannot be had, the block is still tracked, with a depth of 0.
    if (record.stack != nullptr) {
      std::memcpy(record.stack, stack.addresses, depth * sizeof(uintptr_t));
      record.stackDepth = depth;
    }
  }

  bool doubleAdd = false;
  RecordTexts existing;
  try {
    // This is the step that can throw, and it comes before the totals or an old record are
    // touched, so a failure leaves the tracker's counts as they were. An existing entry is
    // returned unchanged for the cases below.
    auto [it, inserted] = tracker->records.try_emplace(key);
    if (!inserted) {
      // A freed record here is just an address being reused, and its size left the totals when it
      // was removed. A live one is a double add: replacing 64 bytes with 100 leaves the count as
      // it was and raises the bytes by 36.
      if (!it->second.freed) {
        doubleAdd = true;
        existing = CopyTexts(*tracker, it->second);
        // The live record being replaced leaves the totals.
        --tracker->liveCount;
        tracker->liveBytes -= it->second.size;
      }
      ReleaseStack(it->second);
    }
    // From here the map's copy owns the stack; the local record must not release it.
    it->second = record;
  } catch (const std::bad_alloc&) {
    // The record never reached the map, so its stack still belongs to this function.
    ReleaseStack(record);
    return false;
  }
  ++tracker->liveCount;
  tracker->liveBytes += size;
  tracker.Release();

  if (doubleAdd) {
    ZorLogChannel_t& channel = ZorGetDefaultLogChannel();
    ZOR::LogFuncChannel(
        channel, ZOR::LOGTYPE_ERR, 0,
        "Adding a pointer that already exists in memory tracker (" ZOR_PTR_DIGITS ")", key);
    ZOR::LogFuncChannel(channel, ZOR::LOGTYPE_ERR, 0, "%s (%d bytes), from %s at %d",
                        tag ? tag : kUnknownName, static_cast<int32_t>(size),
                        file ? file : kUnknownName, line);
    ZOR::LogFuncChannel(channel, ZOR::LOGTYPE_ERR, 0, "Exists as %s (%d bytes), from %s at %d",
                        existing.tag, static_cast<int32_t>(existing.size), existing.file,
                        existing.line);
  }
  return true;
}

// Returns true only for the call that turns a live record into a freed one; unknown and already
// freed addresses log a warning and leave the totals alone.
bool ZorMemoryTrackerRemove(const void* address) {
  if (address == nullptr) return false;
  TrackerAccess tracker;
  if (!tracker) return false;
  auto it = tracker->records.find(reinterpret_cast<uintptr_t>(address));
  if (it == tracker->records.end()) {
    tracker.Release();
    ZOR::LogFuncChannel(ZorGetDefaultLogChannel(), ZOR::LOGTYPE_WARN, 0,
                        "Freeing a pointer that doesn't exist in memory tracker (" ZOR_PTR_DIGITS
                        ")",
                        reinterpret_cast<uintptr_t>(address));
    return false;
  }
  AllocationRecord& record = it->second;
  if (record.freed) {
    // A second free must not count the block down again.
    RecordTexts texts = CopyTexts(*tracker, record);
    tracker.Release();
    LogAlreadyFreed(ZOR::LOGTYPE_WARN, address, texts);
    return false;
  }
  record.freed = true;
  --tracker->liveCount;
  tracker->liveBytes -= record.size;
  return true;
}

// With no tracker there is nothing to judge by, so the answer is true. Only the exact start
// address matches; a pointer into the middle of a block counts as unknown. Null is looked up like
// any other address and, as it is never added, gives false and an error.
bool ZorMemoryTrackerIsValid(const void* address) {
  TrackerAccess tracker;
  if (!tracker) return true;
  auto it = tracker->records.find(reinterpret_cast<uintptr_t>(address));
  if (it == tracker->records.end()) {
    tracker.Release();
    ZOR::LogFuncChannel(ZorGetDefaultLogChannel(), ZOR::LOGTYPE_ERR, 0,
                        "Pointer " ZOR_PTR_FORMAT " is not valid for the heap",
                        reinterpret_cast<uintptr_t>(address));
    return false;
  }
  if (it->second.freed) {
    RecordTexts texts = CopyTexts(*tracker, it->second);
    tracker.Release();
    LogAlreadyFreed(ZOR::LOGTYPE_ERR, address, texts);
    return false;
  }
  return true;
}

// Logs nothing. False can also mean an unknown address or no tracker, so it does not prove that
// the block is live.
bool ZorMemoryTrackerIsFreed(const void* address) {
  TrackerAccess tracker;
  if (!tracker) return false;
  auto it = tracker->records.find(reinterpret_cast<uintptr_t>(address));
  return it != tracker->records.end() && it->second.freed;
}

// The return value tells a true zero from tracking being off, which sets count to 0 as well.
bool ZorMemoryTrackerGetCount(uint32_t& count) {
  TrackerAccess tracker;
  count = tracker ? tracker->liveCount : 0;
  return static_cast<bool>(tracker);
}

bool ZorMemoryTrackerGetSize(uint64_t& bytes) {
  TrackerAccess tracker;
  bytes = tracker ? tracker->liveBytes : 0;
  return static_cast<bool>(tracker);
}

bool ZorMemoryTrackerGetSize(uint32_t& bytes) {
  uint64_t total = 0;
  bool ok = ZorMemoryTrackerGetSize(total);
  // Totals beyond 32 bits stay at the maximum instead of wrapping: 5 GiB reads as 4294967295, not
  // as 1 GiB.
  bytes = static_cast<uint32_t>(std::min<uint64_t>(total, UINT32_MAX));
  return ok;
}

// Lists live blocks in ascending address order, as the map keeps them. The mutex is held for the
// whole write, so other threads' tracker operations wait until the file is closed.
void ZorMemoryTrackerDumpText(const char* fileName) {
  TrackerAccess tracker;
  if (!tracker || fileName == nullptr) return;
  FILE* file = std::fopen(fileName, "w");
  if (file == nullptr) return;
  ZorLoadDbgHelp();
  std::fputs("Address, Size, Name, Filename, Line\n", file);
  uint64_t trackedTotal = 0;
  for (const auto& [address, record] : tracker->records) {
    if (record.freed) continue;
    std::fprintf(file, ZOR_PTR_FORMAT ", %" PRIu32 ", \"%s\", %s, %d", address, record.size,
                 tracker->NameOf(record.tagHash), tracker->NameOf(record.fileHash), record.line);
    if (record.stackDepth) {
      ZorCallStack stack;
      stack.count = record.stackDepth;
      // Fits because the depth was capped at kZorCallStackDepth when the record was added.
      std::copy_n(record.stack, record.stackDepth, stack.addresses);
      ZorPrintStackTraceWithSymbols(file, stack);
    }
    std::fputc('\n', file);
    trackedTotal += record.size;
  }
  std::fprintf(file, "%" PRIu64 " bytes allocated total\n\n", ZORMallocUsage());
  std::fprintf(file, "%" PRIu64 " bytes tracked total\n\n", trackedTotal);
  std::fclose(file);
  ZorReleaseDbgHelp();
}

// The layout is the record count, the name count, the names as hash, length and unterminated text,
// then the records. A reader depends on this order and these widths.
void ZorMemoryTrackerDumpBinary(const char* fileName) {
  TrackerAccess tracker;
  if (!tracker || fileName == nullptr) return;
  FILE* file = std::fopen(fileName, "wb");
  if (file == nullptr) return;
  const ZorMemoryTrackerNameTable& names = tracker->names;
  // Freed records are counted here and written below, unlike in the text and summary reports.
  WriteLittleEndian32(file, static_cast<uint32_t>(tracker->records.size()));
  WriteLittleEndian32(file, names.Count());
  for (uint32_t i = 0; i < names.Count(); ++i) {
    const char* text = names.TextAt(i);
    auto length = static_cast<uint32_t>(std::strlen(text));
    WriteLittleEndian32(file, names.HashAt(i));
    WriteLittleEndian32(file, length);
    std::fwrite(text, 1, length, file);
  }
  for (const auto& [address, record] : tracker->records) {
    // A record takes 32 bytes plus 8 for each stack address, so one with a depth of 3 takes 56.
    // The depth comes just before the addresses to tell the reader how many follow.
    WriteLittleEndian64(file, address);
    WriteLittleEndian32(file, record.size);
    WriteLittleEndian32(file, record.tagHash);
    WriteLittleEndian32(file, record.moduleHash);
    WriteLittleEndian32(file, record.fileHash);
    WriteLittleEndian32(file, static_cast<uint32_t>(record.line));
    WriteLittleEndian32(file, record.stackDepth);
    for (uint32_t i = 0; i < record.stackDepth; ++i) WriteLittleEndian64(file, record.stack[i]);
  }
  std::fclose(file);
}

void ZorMemoryTrackerDumpSummary(FILE* file) {
  TrackerAccess tracker;
  if (!tracker || file == nullptr) return;
  struct TagTotal {
    uint64_t bytes = 0;
    size_t count = 0;
  };
  // Declared outside the try block because it is sorted and printed after the map of sums is gone.
  // A vector is needed since the map can only be ordered by its key, the tag hash.
  std::vector<std::pair<uint32_t, TagTotal>, TrackingHeapAllocator<std::pair<uint32_t, TagTotal>>>
      byTotal;
  try {
    TrackingHeapMap<uint32_t, TagTotal> byTag;
    for (const auto& [address, record] : tracker->records) {
      if (record.freed) continue;
      TagTotal& total = byTag[record.tagHash];
      total.bytes += record.size;
      ++total.count;
    }
    byTotal.assign(byTag.begin(), byTag.end());
  } catch (const std::bad_alloc&) {
    // Nothing has been written yet, so running out of memory leaves no partial table. The file
    // stays open in every case, as it belongs to the caller.
    return;
  }
  // Largest total first; equal totals by tag hash, so the order is stable from run to run.
  std::sort(byTotal.begin(), byTotal.end(), [](const auto& a, const auto& b) {
    return a.second.bytes != b.second.bytes ? a.second.bytes > b.second.bytes : a.first < b.first;
  });
  std::fprintf(file, "%-50s %12s %6s\n", "Name", "Size", "Count");
  for (const auto& [tagHash, total] : byTotal) {
    std::fprintf(file, "%-50s %12" PRIu64 " %6zu\n", tracker->NameOf(tagHash), total.bytes,
                 total.count);
  }
}

// Gives -1 when the heap cannot be measured, which keeps a failure apart from a heap with 0 bytes
// in use.
int64_t ZorGetHeapUsedSize(PlatformHeap* heap) {
  size_t bytes = 0;
  return PlatformHeapUsedSize(heap, &bytes) ? static_cast<int64_t>(bytes) : -1;
}

// Lets callers measure the tracker's own memory, for example with ZorGetHeapUsedSize. The call
// creates the heap if nothing has used it yet.
PlatformHeap* ZorGetTrackingHeap() {
  return TrackingHeap();
}
