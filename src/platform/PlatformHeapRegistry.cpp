/*
 * Numbers heaps and answers for their sizes. The table is built on first use with the C library's
 * heap and, if the engine runs on it, mimalloc's; private heaps join and leave as they are created
 * and destroyed. One mutex guards the list, and a size query takes a private heap's own mutex
 * while holding it, so code that holds a heap's mutex must not call in here.
 */
#include "PlatformHeapRegistry.h"

#include <malloc.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "PlatformEngineHeap.h"
#include "PlatformHeap.h"

namespace {

struct Registered {
  PlatformHeapId id;
  PlatformHeap* heap;  // null for the C library's and mimalloc's heaps
};

struct Registry {
  std::mutex mutex;
  std::vector<Registered> heaps;
  PlatformHeapId next = kPlatformCLibraryHeapId;
  PlatformHeapId allocatorHeap = kPlatformCLibraryHeapId;
  PlatformHeapId mimallocHeap = 0;

  Registry() {
    heaps.push_back({next++, nullptr});
    // The engine heap is chosen before any private heap is numbered.
    if (std::strcmp(PlatformEngineHeapName(), "mimalloc") == 0) {
      // mimalloc gets id 2, so private heaps start at 3 with it and at 2 without it.
      mimallocHeap = allocatorHeap = next;
      heaps.push_back({next++, nullptr});
    }
  }
};

// Never destroyed: heaps are created and destroyed until the very end of the process.
Registry& TheRegistry() {
  static Registry* s_registry = new Registry;
  return *s_registry;
}

}  // namespace

PlatformHeapId PlatformProcessHeapId() {
  return kPlatformCLibraryHeapId;
}

PlatformHeapId PlatformCrtHeapId() {
  return kPlatformCLibraryHeapId;
}

PlatformHeapId PlatformAllocatorHeapId() {
  // Needs no lock, as the field is set in the constructor and not changed afterwards.
  return TheRegistry().allocatorHeap;
}

PlatformHeapId PlatformHeapIdOf(PlatformHeap* heap) {
  // The built-in entries hold a null heap, so a null argument would otherwise match the first and
  // give id 1.
  if (!heap) return 0;
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.mutex);
  for (const Registered& entry : registry.heaps) {
    if (entry.heap == heap) return entry.id;
  }
  return 0;
}

size_t PlatformHeapIds(PlatformHeapId* ids, size_t capacity) {
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.mutex);
  for (size_t i = 0; i < registry.heaps.size() && i < capacity; ++i) ids[i] = registry.heaps[i].id;
  // The full count comes back even when capacity cut the list short, so a caller can tell and
  // retry with more room.
  return registry.heaps.size();
}

int64_t PlatformHeapIdUsedBytes(PlatformHeapId id) {
  Registry& registry = TheRegistry();
  if (id == kPlatformCLibraryHeapId) {
    const struct mallinfo2 info = mallinfo2();
    // uordblks leaves out the blocks malloc mapped on their own; hblkhd adds them.
    return static_cast<int64_t>(info.uordblks + info.hblkhd);
  }
  // mimallocHeap is 0 when mimalloc is not in use, so id 0 must not match here; it falls through
  // to the search and gives -1.
  if (id != 0 && id == registry.mimallocHeap) {
    size_t bytes = 0;
    return PlatformEngineHeapCommittedBytes(&bytes) ? static_cast<int64_t>(bytes) : -1;
  }
  PlatformHeap* heap = nullptr;
  {
    std::lock_guard lock(registry.mutex);
    for (const Registered& entry : registry.heaps) {
      if (entry.id == id) heap = entry.heap;
    }
    if (!heap) return -1;
    // Walked under the registry's lock, so the heap cannot be destroyed meanwhile.
    size_t bytes = 0;
    return PlatformHeapUsedSize(heap, &bytes) ? static_cast<int64_t>(bytes) : -1;
  }
}

void PlatformHeapRegistryAdd(PlatformHeap* heap) {
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.mutex);
  // Ids count upward and a removed one is not handed out again, so an old id does not come to name
  // a newer heap.
  registry.heaps.push_back({registry.next++, heap});
}

void PlatformHeapRegistryRemove(PlatformHeap* heap) {
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.mutex);
  std::erase_if(registry.heaps, [&](const Registered& entry) { return entry.heap == heap; });
}
