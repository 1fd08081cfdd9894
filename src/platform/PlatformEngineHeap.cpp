/*
 * Picks the process's engine heap on first use and routes later calls straight to it. The global
 * table starts out with the ChooseThen functions, which run the choice once and then repeat the
 * call through the table, now holding the chosen heap's functions. mimalloc is tried first where
 * the build allows it, and the C library is the fallback. The query functions at the end force the
 * same choice before they read its results.
 */
#include "PlatformEngineHeap.h"

#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "PlatformLibrary.h"

namespace {

void* ChooseThenAllocate(size_t size);
void ChooseThenFree(void* block);
void* ChooseThenReallocate(void* block, size_t size);
size_t ChooseThenUsableSize(const void* block);

bool NeverMimalloc(const void*) {
  return false;
}

// Starts with a function rather than null, so the query can call it without a check when the C
// library's heap is chosen.
constinit std::atomic<bool (*)(const void*)> s_isMimallocBlock{NeverMimalloc};
using ProcessInfoFunc = void (*)(size_t*, size_t*, size_t*, size_t*, size_t*, size_t*, size_t*,
                                 size_t*);
constinit std::atomic<ProcessInfoFunc> s_processInfo{nullptr};
// A plain pointer is enough: it is written only inside the once-only choice, and
// PlatformEngineHeapName passes through Choose before reading it.
constinit const char* s_name = "C library";

// The C library's heap; its realloc frees a block asked to shrink to 0, ours keeps one.
void* LibcReallocate(void* block, size_t size) {
  return std::realloc(block, size == 0 ? 1 : size);
}
size_t LibcUsableSize(const void* block) {
  return malloc_usable_size(const_cast<void*>(block));
}

void UseLibc() {
  g_platformEngineHeap.usableSize.store(LibcUsableSize, std::memory_order_release);
  g_platformEngineHeap.reallocate.store(LibcReallocate, std::memory_order_release);
  g_platformEngineHeap.free.store(std::free, std::memory_order_release);
  // allocate is stored last, so a thread that sees the new allocate also sees the matching free,
  // reallocate and usableSize.
  g_platformEngineHeap.allocate.store(std::malloc, std::memory_order_release);
}

// The build leaves mimalloc out of the sanitizer builds; should one be configured without
// saying so, the sanitizer's own macros keep it out all the same.
#if defined(VELL_MIMALLOC_PATH) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Told on stderr, not through the log: the log core allocates through the heap being chosen.
void ReportMimallocMissing(const char* reason) {
  const std::string line = std::string("vell: mimalloc not loaded from " VELL_MIMALLOC_PATH " (") +
                           reason + "); the engine heap is the C library's\n";
  [[maybe_unused]] ssize_t written = write(STDERR_FILENO, line.data(), line.size());
}

// Stores the symbol's address in the caller's typed pointer and returns false when the library
// lacks it.
template <class Function>
bool Resolve(PlatformLibraryHandle library, const char* name, Function*& function) {
  function = reinterpret_cast<Function*>(PlatformLibrarySymbol(library, name));
  return function != nullptr;
}

bool UseMimalloc() {
  std::string error;
  PlatformLibraryHandle library = PlatformLibraryOpen(VELL_MIMALLOC_PATH, &error);
  if (library == nullptr) {
    ReportMimallocMissing(error.c_str());
    return false;
  }
  void* (*allocate)(size_t);
  void (*free)(void*);
  void* (*reallocate)(void*, size_t);
  size_t (*usableSize)(const void*);
  bool (*isInHeapRegion)(const void*);
  // All five are looked up before the table is touched, so a library lacking one never leaves
  // entries of two heaps mixed.
  if (!Resolve(library, "mi_malloc", allocate) || !Resolve(library, "mi_free", free) ||
      !Resolve(library, "mi_realloc", reallocate) ||
      !Resolve(library, "mi_usable_size", usableSize) ||
      !Resolve(library, "mi_is_in_heap_region", isInHeapRegion)) {
    ReportMimallocMissing("an entry point is missing");
    PlatformLibraryClose(library);
    return false;
  }
  // Optional: only the heap reports use it.
  ProcessInfoFunc processInfo = nullptr;
  if (Resolve(library, "mi_process_info", processInfo))
    s_processInfo.store(processInfo, std::memory_order_release);
  // Never closed: blocks live until the process ends.
  s_isMimallocBlock.store(isInHeapRegion, std::memory_order_release);
  s_name = "mimalloc";
  g_platformEngineHeap.usableSize.store(usableSize, std::memory_order_release);
  g_platformEngineHeap.reallocate.store(reallocate, std::memory_order_release);
  g_platformEngineHeap.free.store(free, std::memory_order_release);
  g_platformEngineHeap.allocate.store(allocate, std::memory_order_release);
  return true;
}
#else
bool UseMimalloc() {
  return false;
}
#endif

void Choose() {
  static pthread_once_t s_once = PTHREAD_ONCE_INIT;
  // Threads arriving during the choice wait here until the table is filled. Nothing run inside may
  // call back into Choose, since pthread_once would then wait for itself.
  pthread_once(&s_once, [] {
    if (!UseMimalloc()) UseLibc();
  });
}

void* ChooseThenAllocate(size_t size) {
  Choose();
  // Reads the table again, which now holds the chosen heap's function, so this does not recurse.
  return PlatformEngineHeapAllocate(size);
}
void ChooseThenFree(void* block) {
  Choose();
  PlatformEngineHeapFree(block);
}
void* ChooseThenReallocate(void* block, size_t size) {
  Choose();
  return PlatformEngineHeapReallocate(block, size);
}
size_t ChooseThenUsableSize(const void* block) {
  Choose();
  return PlatformEngineHeapUsableSize(block);
}

}  // namespace

// Constant-initialised, so the first allocation of the process, from any static initialiser,
// already finds it.
constinit PlatformEngineHeapEntries g_platformEngineHeap{
    ChooseThenAllocate, ChooseThenFree, ChooseThenReallocate, ChooseThenUsableSize};

const char* PlatformEngineHeapName() {
  Choose();
  return s_name;
}

bool PlatformEngineHeapIsMimallocBlock(const void* block) {
  Choose();
  return s_isMimallocBlock.load(std::memory_order_acquire)(block);
}

bool PlatformEngineHeapCommittedBytes(size_t* bytes) {
  Choose();
  ProcessInfoFunc processInfo = s_processInfo.load(std::memory_order_acquire);
  // Also null when mimalloc is in use but does not export mi_process_info; bytes is then left
  // unwritten.
  if (!processInfo) return false;
  size_t elapsed, user, system, rss, peakRss, commit = 0, peakCommit, faults;
  processInfo(&elapsed, &user, &system, &rss, &peakRss, &commit, &peakCommit, &faults);
  *bytes = commit;
  return true;
}
