/*
 * Publishes the process's memory figures as statistics and writes reports on request, all through
 * the one tracker object defined here. Each Update call reads the tracked-allocation, malloc, OS
 * and Python figures, stores them in the static entries, and logs one line when a headline figure
 * has moved far enough from its last logged value. Heap figures come from HeapWalk, which
 * UpdateHeapStatistics and SummaryReport share and which runs only while ZorMemoryTrackingEnabled
 * is set. The malloc, OS and Python figures are read through the function pointers in s_figures,
 * so replacing those changes the statistics and the summary alike.
 */
#include "diagnostics/MemoryTracker.h"

#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "PlatformHeapRegistry.h"
#include "PlatformModules.h"
#include "ZORMemory.h"
#include "ZorLog.h"
#include "ZorMemoryTracker.h"
#include "ZorStatisticsEntry.h"
#include "diagnostics/TaskletZones.h"
#include "os/VellPythonAllocators.h"

namespace {

// Size of the stack arrays that the heap walks fill. Heaps past the 256th are left out of the
// totals and of the custom heap choice.
constexpr size_t kMaxHeaps = 256;
constexpr size_t kMaxModules = 1024;
constexpr char kHyphens[] =
    "-----------------------------------------------------------------------------\n";
// Right-aligns the name in 50 columns. The %zu needs a size_t, which is why the 64-bit figures are
// cast before they are printed.
constexpr char kRowFormat[] = "%50s %12zu\n";

ZorLogChannel_t s_memoryChannel("vell", "Memory");
ZorLogChannel_t s_mainChannel("vell", "Main");

using Type = ZorStatisticsType_t;
// Statistics, by the order of the table; they register themselves at load.
struct MemoryEntries {
  ZorStaticStatisticsEntry malloc{"Vell/Memory/Malloc", false, Type::memory,
                                  "The amount of memory allocated via ZOR_MALLOC"};
  ZorStaticStatisticsEntry trackedCount{"Vell/Memory/trackedAllocationsCount", false,
                                        Type::counterHigh,
                                        "Number of tracked allocations live in the system"};
  ZorStaticStatisticsEntry trackedSize{"Vell/Memory/trackedAllocationsSize", false, Type::memory,
                                       "Combined size of tracked allocations live in the system"};
  ZorStaticStatisticsEntry python{"Vell/Memory/Python", false, Type::memory,
                                  "The amount of memory allocated for Python"};
  ZorStaticStatisticsEntry workingSet{"Vell/Memory/WorkingSet", false, Type::memory,
                                      "The working set size as reported by the OS"};
  ZorStaticStatisticsEntry pageFile{"Vell/Memory/PageFileUsage", false, Type::memory,
                                    "Page file usage as reported by the OS"};
  ZorStaticStatisticsEntry processHeap{"Vell/Memory/ProcessHeap", false, Type::memory,
                                       "The amount of memory allocated in the process heap"};
  ZorStaticStatisticsEntry crtHeap{"Vell/Memory/CrtHeap", false, Type::memory,
                                   "The amount of memory allocated in the crt heap"};
  ZorStaticStatisticsEntry crtUnaccounted{
      "Vell/Memory/CrtHeapUnaccounted", false, Type::memory,
      "The amount of memory allocated in the crt heap that is not accounted for"};
  ZorStaticStatisticsEntry d3dHeap1{"Vell/Memory/D3DHeap1", false, Type::memory,
                                    "The amount of memory allocated in the first D3D heap"};
  ZorStaticStatisticsEntry d3dHeap2{"Vell/Memory/D3DHeap2", false, Type::memory,
                                    "The amount of memory allocated in the second D3D heap"};
  ZorStaticStatisticsEntry customHeap1{"Vell/Memory/CustomHeap1", false, Type::memory,
                                       "The amount of memory allocated in the first custom heap"};
  ZorStaticStatisticsEntry customHeap2{"Vell/Memory/CustomHeap2", false, Type::memory,
                                       "The amount of memory allocated in the second custom heap"};
  ZorStaticStatisticsEntry customHeap3{"Vell/Memory/CustomHeap3", false, Type::memory,
                                       "The amount of memory allocated in the third custom heap"};
  ZorStaticStatisticsEntry trackingHeap{
      "Vell/Memory/TrackingHeap", false, Type::memory,
      "The amount of memory allocated for tracking memory allocations"};
  ZorStaticStatisticsEntry allHeaps{
      "Vell/Memory/AllHeaps", false, Type::memory,
      "The amount of memory allocated in all heaps owned by the process"};
  ZorStaticStatisticsEntry unknownHeaps{
      "Vell/Memory/UnknownHeaps", false, Type::memory,
      "The amount of memory allocated in all unidentified heaps owned by the process"};
  ZorStaticStatisticsEntry pythonBlockAlloc{"Vell/Memory/PythonBlockAlloc", false, Type::memory,
                                            "Amount of memory allocated by Python block allocator"};
};
MemoryEntries s_entries;

// 32-bit entries saturate instead of wrapping.
uint32_t Saturated(uint64_t value) {
  // 5 GiB, 5368709120 bytes, is stored as 4294967295; a wrapped value would read as 1 GiB.
  return value > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(value);
}
// Clamps at INT64_MAX so that a huge unsigned figure cannot turn negative in the signed comparison
// that Moved makes.
int64_t Signed(uint64_t value) {
  return value > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(value);
}

uint64_t DefaultMallocUsage() {
  return ZORMallocUsage();
}
bool DefaultProcessMemory(uint64_t& workingSet, uint64_t& pageFileUsage) {
  return ZorGetProcessMemoryInfo(workingSet, pageFileUsage);
}
// Starts with the real sources. MemoryTrackerFiguresInUse hands out a reference to this object,
// and MemoryTrackerResetFigures puts these same three functions back.
MemoryTrackerFigures s_figures{DefaultMallocUsage, DefaultProcessMemory, VellPythonAllocatedBytes};

// The heaps a walk covers: every heap, or the three default ones; each distinct heap once.
size_t HeapList(bool all, uint32_t (&ids)[kMaxHeaps]) {
  if (all) {
    const size_t count = PlatformHeapIds(ids, kMaxHeaps);
    // The returned count may exceed the capacity passed in, so it is clamped before anyone indexes
    // ids with it.
    return count < kMaxHeaps ? count : kMaxHeaps;
  }
  const uint32_t candidates[] = {PlatformProcessHeapId(), PlatformCrtHeapId(),
                                 PlatformHeapIdOf(ZorGetTrackingHeap())};
  size_t count = 0;
  for (uint32_t id : candidates) {
    // Starting from "seen" when the id is 0 drops a heap that has no id. If the process and CRT
    // heaps share id 7 and the tracking heap has none, the candidates 7, 7, 0 give a list of one.
    bool seen = id == 0;
    for (size_t i = 0; i < count; ++i) seen = seen || ids[i] == id;
    if (!seen) ids[count++] = id;
  }
  return count;
}

// The walk of both the frame's statistics and the summary: bytes by category.
struct HeapWalk {
  // The order is shared with the handles array below and the entries array in
  // UpdateHeapStatistics, so a new category must go into all three at the same position. It also
  // sets priority: a heap that matches several categories is counted in the earliest.
  enum Category { process, crt, d3d1, d3d2, custom1, custom2, custom3, tracking, kCount };
  int64_t bytes[kCount] = {};
  bool found[kCount] = {};
  // Covers each listed heap that could be read, whether or not it matched a category.
  uint64_t total = 0;
  int64_t crtBytes = 0;  // the CRT heap's, whichever category it fell in

  HeapWalk(const MemoryTracker& tracker, bool customCategories) {
    uint32_t ids[kMaxHeaps];
    const size_t count = HeapList(tracker.walkAllHeaps, ids);
    // The members hold ids as int32_t. Casting back to uint32_t restores ids above INT32_MAX, such
    // as -1 to 4294967295, so that they compare equal to the registry's ids.
    const uint32_t handles[kCount] = {
        PlatformProcessHeapId(),
        PlatformCrtHeapId(),
        static_cast<uint32_t>(tracker.d3dHeap1),
        static_cast<uint32_t>(tracker.d3dHeap2),
        customCategories ? static_cast<uint32_t>(tracker.customHeap1) : 0,
        customCategories ? static_cast<uint32_t>(tracker.customHeap2) : 0,
        customCategories ? static_cast<uint32_t>(tracker.customHeap3) : 0,
        PlatformHeapIdOf(ZorGetTrackingHeap())};
    for (size_t i = 0; i < count; ++i) {
      const int64_t used = PlatformHeapIdUsedBytes(ids[i]);
      if (used < 0) continue;  // cannot be locked
      total += static_cast<uint64_t>(used);
      // Kept apart from bytes[crt] because the CRT heap may be the process heap too. Then
      // bytes[process] gets the figure and bytes[crt] stays 0, but CrtUnaccounted still needs the
      // real size.
      if (ids[i] == PlatformCrtHeapId()) crtBytes = used;
      for (int c = 0; c < kCount; ++c) {
        // A handle of 0 means the category is not set, so it matches no heap.
        if (handles[c] != 0 && handles[c] == ids[i]) {
          bytes[c] = used;
          found[c] = true;
          // Stopping at the first match puts each heap in one category at most. Without it,
          // Unknown would subtract a shared heap twice.
          break;
        }
      }
    }
  }
  // What remains of the total after the categories. When walkAllHeaps is off, the list holds only
  // the process, CRT and tracking heaps, which all have a category, so the result is 0.
  uint64_t Unknown() const {
    uint64_t known = 0;
    for (int64_t b : bytes) known += static_cast<uint64_t>(b);
    return total > known ? total - known : 0;
  }
  // The CRT heap's bytes beyond what malloc reports: 300 against 180 gives 120. The two figures
  // are read at different moments, so malloc may be the larger; the result is then 0 instead of a
  // wrapped value.
  uint64_t CrtUnaccounted(uint64_t mallocUsage) const {
    const uint64_t crt = static_cast<uint64_t>(crtBytes);
    return crt > mallocUsage ? crt - mallocUsage : 0;
  }
};

// Moved: strictly more than the threshold, either way; a threshold of 0 never moves.
bool Moved(int64_t now, int64_t last, int64_t threshold) {
  if (threshold == 0) return false;
  // With the default threshold of 52428800, a change of exactly that many bytes does not count and
  // one byte more does.
  const int64_t difference = now > last ? now - last : last - now;
  return difference > threshold;
}

RootNoLockWR<MemoryTracker> s_tracker;

}  // namespace

MemoryTracker* VeMemoryTracker = &s_tracker;
// Relies on s_tracker being defined above: statics of one file are initialised in order, so the
// object exists when GetRoot is called.
IRoot* g_memoryTrackerRoot = s_tracker.GetRoot();

// Returns the live object, not a copy. An assignment through it takes effect at the next Update or
// SummaryReport.
MemoryTrackerFigures& MemoryTrackerFiguresInUse() {
  return s_figures;
}

void MemoryTrackerResetFigures() {
  s_figures = {DefaultMallocUsage, DefaultProcessMemory, VellPythonAllocatedBytes};
}

// This entry is pushed by the caller; Update does not refresh it, so it shows the last value
// passed in.
void MemoryTrackerSetPythonBlockBytes(uint64_t bytes) {
  s_entries.pythonBlockAlloc.Set(Saturated(bytes));
}

// Meant to run once a frame. The statistics are set on each call, while the last... members change
// only when a line is logged.
void MemoryTracker::Update() {
  tmTaskletZone zone(2, "MemoryTracker::Update");
  UpdateHeapStatistics();
  uint32_t count = 0;
  // When the tracker gives no count, the entry is not touched; the size below is handled the same
  // way.
  if (ZorMemoryTrackerGetCount(count)) s_entries.trackedCount.Set(count);
  uint64_t size = 0;
  if (ZorMemoryTrackerGetSize(size)) s_entries.trackedSize.Set(Saturated(size));
  const uint64_t mallocUsage = s_figures.mallocUsage();
  s_entries.malloc.Set(Saturated(mallocUsage));
  uint64_t workingSet = 0, pageFile = 0;
  // A failed query counts as 0 for both figures. That also feeds the comparison below, so a
  // failure after large logged values can itself trigger a log line.
  if (!s_figures.processMemory(workingSet, pageFile)) workingSet = pageFile = 0;
  s_entries.workingSet.Set(Saturated(workingSet));
  s_entries.pageFile.Set(Saturated(pageFile));
  const int64_t python = s_figures.pythonBytes();
  // The Python source is signed. A negative value is shown as 0 here, since the cast alone would
  // turn it into a huge number that saturates.
  s_entries.python.Set(Saturated(python < 0 ? 0 : static_cast<uint64_t>(python)));

  const int64_t figures[4] = {python, Signed(mallocUsage), Signed(workingSet), Signed(pageFile)};
  // Must list the members in the same order as figures, because the two arrays are paired by
  // index.
  int64_t* last[4] = {&lastPythonMemory, &lastVellMemory, &lastWorkingSet, &lastPageFileUsage};
  bool moved = false;
  // The comparison is with the last logged values, not those of the previous frame, so slow growth
  // adds up: two rises of 30 MiB pass the 50 MiB default together although neither does alone.
  for (int i = 0; i < 4 && !moved; ++i) moved = Moved(figures[i], *last[i], loggingThreshold);
  if (!moved) return;
  // All four baselines move together, including those of figures that stayed put, because the line
  // reports all four.
  for (int i = 0; i < 4; ++i) *last[i] = figures[i];
  ZOR::LogFuncChannel(
      s_memoryChannel, ZOR::LOGTYPE_NOTICE, 0,
      "Python memory: %lldK, Vell memory: %lldK, Working set size: %lldK, Page "
      "file usage: %lldK",
      static_cast<long long>(figures[0] / 1024), static_cast<long long>(figures[1] / 1024),
      static_cast<long long>(figures[2] / 1024), static_cast<long long>(figures[3] / 1024));
}

void MemoryTracker::UpdateHeapStatistics() {
  // The flag only decides whether to walk and guards no other data, so a relaxed load is enough.
  if (!ZorMemoryTrackingEnabled.load(std::memory_order_relaxed)) return;
  const HeapWalk walk(*this, true);
  ZorStaticStatisticsEntry* entries[HeapWalk::kCount] = {
      &s_entries.processHeap, &s_entries.crtHeap,     &s_entries.d3dHeap1,
      &s_entries.d3dHeap2,    &s_entries.customHeap1, &s_entries.customHeap2,
      &s_entries.customHeap3, &s_entries.trackingHeap};
  for (int c = 0; c < HeapWalk::kCount; ++c) {
    // A category whose heap was not walked, could not be read or fell under an earlier category
    // keeps its entry untouched and is not set to 0.
    if (walk.found[c]) entries[c]->Set(Saturated(static_cast<uint64_t>(walk.bytes[c])));
  }
  s_entries.allHeaps.Set(Saturated(walk.total));
  s_entries.unknownHeaps.Set(Saturated(walk.Unknown()));
  s_entries.crtUnaccounted.Set(Saturated(walk.CrtUnaccounted(s_figures.mallocUsage())));
}

// Writes the summary from fresh readings, not from the statistics, so it does not depend on an
// earlier Update. An existing file is overwritten; if the path cannot be opened, nothing is
// written or reported.
void MemoryTracker::SummaryReport(const char* path) {
  FILE* file = std::fopen(path, "w");
  if (!file) return;
  std::fputs("Memory allocations by name\n", file);
  std::fputs(kHyphens, file);
  ZorMemoryTrackerDumpSummary(file);
  std::fputs("\n\nMemory statistics\n", file);
  std::fputs(kHyphens, file);
  const int64_t python = s_figures.pythonBytes();
  std::fprintf(file, kRowFormat, "Python reported memory",
               static_cast<size_t>(python < 0 ? 0 : python));
  std::fprintf(file, kRowFormat, "ZOR Malloc usage", static_cast<size_t>(s_figures.mallocUsage()));
  uint64_t workingSet = 0, pageFile = 0;
  // On failure both rows are left out, whereas Update stores zeros.
  if (s_figures.processMemory(workingSet, pageFile)) {
    std::fprintf(file, kRowFormat, "Working set size", static_cast<size_t>(workingSet));
    std::fprintf(file, kRowFormat, "Page file usage", static_cast<size_t>(pageFile));
  }
  if (ZorMemoryTrackingEnabled.load(std::memory_order_relaxed)) {
    // Passing false leaves the custom handles at 0. The summary has no custom heap rows, but their
    // bytes still count in "All heaps" if they were walked.
    const HeapWalk walk(*this, false);
    // Unlike the statistics, a category that was not found is printed as 0.
    const auto bytes = [&](int c) { return static_cast<size_t>(walk.bytes[c]); };
    std::fprintf(file, kRowFormat, "All heaps", static_cast<size_t>(walk.total));
    std::fprintf(file, kRowFormat, "Process heap", bytes(HeapWalk::process));
    std::fprintf(file, kRowFormat, "CRT heap", bytes(HeapWalk::crt));
    std::fprintf(file, kRowFormat, "CRT heap unaccounted",
                 static_cast<size_t>(walk.CrtUnaccounted(s_figures.mallocUsage())));
    std::fprintf(file, kRowFormat, "D3D heap 1", bytes(HeapWalk::d3d1));
    std::fprintf(file, kRowFormat, "D3D heap 2", bytes(HeapWalk::d3d2));
    std::fprintf(file, kRowFormat, "Tracking heap", bytes(HeapWalk::tracking));
  }
  std::fclose(file);
}

void MemoryTracker::DumpModulesAsText(const char* path) {
  std::vector<PlatformModule> modules;
  // The listing comes before the file is opened, so a failed listing leaves an existing file as it
  // was.
  if (!PlatformListModules(modules, kMaxModules)) return;
  FILE* file = std::fopen(path, "w");
  if (!file) return;
  std::fputs("Module, Size, Full name\n", file);
  long total = 0;
  for (const PlatformModule& module : modules) {
    // A module without a base name or, below, without a file name gets a warning in place of a
    // row, and its size stays out of the total.
    if (module.baseName.empty()) {
      ZOR::LogFuncChannel(s_mainChannel, ZOR::LOGTYPE_WARN, 0,
                          "DumpModulesAsText: Failed to get module base name - skipping it");
      continue;
    }
    if (module.fileName.empty()) {
      ZOR::LogFuncChannel(s_mainChannel, ZOR::LOGTYPE_WARN, 0,
                          "DumpModulesAsText: Failed to get module file name for %s - skipping it",
                          module.baseName.c_str());
      continue;
    }
    std::fprintf(file, "%s, %d, %s\n", module.baseName.c_str(), static_cast<int>(module.size),
                 module.fileName.c_str());
    total += static_cast<long>(module.size);
  }
  std::fprintf(file, "\n\n%d modules\n%ld bytes", static_cast<int>(modules.size()), total);
  std::fclose(file);
}

// Picks by repeated selection over the whole registry, whatever walkAllHeaps says. With sizes 10,
// 40, 40 the custom handles become the second, the third and then the first heap.
void MemoryTracker::SetCustomHeapsToLargestHeaps() {
  uint32_t ids[kMaxHeaps];
  size_t count = PlatformHeapIds(ids, kMaxHeaps);
  if (count > kMaxHeaps) count = kMaxHeaps;
  // Without heaps ids[0] would be uninitialised, so the handles keep their old values.
  if (count == 0) return;
  int64_t bytes[kMaxHeaps];
  for (size_t i = 0; i < count; ++i) {
    const int64_t used = PlatformHeapIdUsedBytes(ids[i]);
    // A heap that cannot be read counts as empty, so it is never preferred to one with bytes in
    // use.
    bytes[i] = used < 0 ? 0 : used;
  }
  int32_t* targets[] = {&customHeap1, &customHeap2, &customHeap3};
  for (int32_t* target : targets) {
    size_t best = 0;  // strictly larger replaces: ties keep the earliest heap
    for (size_t i = 1; i < count; ++i) {
      if (bytes[i] > bytes[best]) best = i;
    }
    *target = static_cast<int32_t>(ids[best]);
    // Takes the chosen heap out of the running for the next target.
    bytes[best] = 0;
  }
}

bool MemoryTracker::IsKnownHeap(uint32_t heap) const {
  const uint32_t known[] = {PlatformProcessHeapId(),
                            PlatformCrtHeapId(),
                            static_cast<uint32_t>(d3dHeap1),
                            static_cast<uint32_t>(d3dHeap2),
                            static_cast<uint32_t>(customHeap1),
                            static_cast<uint32_t>(customHeap2),
                            static_cast<uint32_t>(customHeap3)};
  for (uint32_t id : known) {
    // The test for 0 keeps handles that are not set from making heap 0 look known.
    if (id != 0 && id == heap) return true;
  }
  return false;
}
