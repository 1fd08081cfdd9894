// Size-class heap over anonymous mappings: small blocks are carved from 1 MiB chunks and
// recycled through per-class free lists; large blocks get a mapping of their own. Every
// block carries a header so that the heap can be walked.
#include "PlatformHeap.h"

#include "PlatformHeapRegistry.h"

#include <sys/mman.h>

#include <mutex>
#include <new>

namespace {

constexpr size_t kChunkSize = size_t{1} << 20;
// A multiple of the granule, so the data behind a header keeps the 16-byte alignment of the block.
constexpr size_t kHeaderSize = 16;
constexpr size_t kGranule = 16;
constexpr size_t kSmallLimit = 4096;  // data bytes; larger blocks are mapped on their own
constexpr size_t kClassCount = kSmallLimit / kGranule;

// Sits directly before the data. blockSize leads the walk to the next block and tells a small
// block from a large one on free, so it must stay intact while the block is free.
struct BlockHeader {
  uint64_t blockSize;  // header included
  uint32_t requested;  // data bytes asked for; meaningful while busy
  uint32_t busy;
};
static_assert(sizeof(BlockHeader) == kHeaderSize);

// Overlays the data of a free small block; the smallest data area is 16 bytes, so the link fits
// without touching the header.
struct FreeBlock {
  FreeBlock* next;
};

struct Chunk {
  Chunk* next;
  size_t used;  // bytes carved so far, this header included
};
constexpr size_t kChunkHeaderSize = (sizeof(Chunk) + kGranule - 1) / kGranule * kGranule;

// Heads the mapping of a large block, in front of its BlockHeader; the pad keeps its size a
// multiple of the granule and so the data aligned.
struct LargeBlock {
  LargeBlock* prev;
  LargeBlock* next;
  size_t mappedSize;
  size_t pad;
};
static_assert(sizeof(LargeBlock) % kGranule == 0);

void* MapPages(size_t size) {
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

// Sizes 1 to 16 give class 0, 17 gives 1 and 4096 gives 255, the last list; size 0 shares class 0,
// so it still gets a block of its own.
size_t ClassOf(size_t dataSize) {
  return dataSize == 0 ? 0 : (dataSize - 1) / kGranule;
}

}  // namespace

struct PlatformHeap {
  std::mutex mutex;
  Chunk* chunks = nullptr;
  LargeBlock* large = nullptr;
  FreeBlock* freeLists[kClassCount] = {};
};

// The heap object lives in its own mapping, so creating it takes nothing from the process heap for
// the object itself. It is registered only once constructed, since a usage query may then lock it.
PlatformHeap* PlatformHeapCreate() {
  void* memory = MapPages(sizeof(PlatformHeap));
  PlatformHeap* heap = memory ? new (memory) PlatformHeap : nullptr;
  if (heap) PlatformHeapRegistryAdd(heap);
  return heap;
}

void PlatformHeapDestroy(PlatformHeap* heap) {
  if (heap == nullptr) return;
  // Comes first: a usage query by id walks the heap under the registry's lock, so after this call
  // none is still walking and none can find the heap.
  PlatformHeapRegistryRemove(heap);
  for (Chunk* chunk = heap->chunks; chunk;) {
    // The link lies inside the mapping about to go, so it is read before munmap.
    Chunk* next = chunk->next;
    munmap(chunk, kChunkSize);
    chunk = next;
  }
  for (LargeBlock* block = heap->large; block;) {
    LargeBlock* next = block->next;
    munmap(block, block->mappedSize);
    block = next;
  }
  heap->~PlatformHeap();
  munmap(heap, sizeof(PlatformHeap));
}

// The caller holds the heap's mutex. The mapping holds LargeBlock, BlockHeader and data in that
// order: 5000 bytes map 32 + 16 + 5000 = 5048, of which blockSize records 5016.
static void* AllocLarge(PlatformHeap* heap, size_t size) {
  size_t mapped = sizeof(LargeBlock) + kHeaderSize + size;
  auto* block = static_cast<LargeBlock*>(MapPages(mapped));
  if (block == nullptr) return nullptr;
  block->prev = nullptr;
  block->next = heap->large;
  block->mappedSize = mapped;
  if (heap->large) heap->large->prev = block;
  heap->large = block;
  auto* header = reinterpret_cast<BlockHeader*>(block + 1);
  *header = {mapped - sizeof(LargeBlock), static_cast<uint32_t>(size), 1};
  return header + 1;
}

// The caller holds the heap's mutex. The block freed last in the class is reused first; without
// one, a new block is carved from the newest chunk.
static void* AllocSmall(PlatformHeap* heap, size_t size) {
  size_t cls = ClassOf(size);
  if (FreeBlock* free = heap->freeLists[cls]) {
    heap->freeLists[cls] = free->next;
    auto* header = reinterpret_cast<BlockHeader*>(free) - 1;
    // blockSize stays as it was carved, since each block in a list has its class's full size.
    header->requested = static_cast<uint32_t>(size);
    header->busy = 1;
    return free;
  }
  // For 100 bytes the class is 6 and the block 16 + 7 * 16 = 128 bytes.
  size_t blockSize = kHeaderSize + (cls + 1) * kGranule;
  Chunk* chunk = heap->chunks;
  // Only the newest chunk is carved from; what is left at the end of an older one stays unused,
  // and the walk stops at its used mark.
  if (chunk == nullptr || chunk->used + blockSize > kChunkSize) {
    chunk = static_cast<Chunk*>(MapPages(kChunkSize));
    if (chunk == nullptr) return nullptr;
    chunk->next = heap->chunks;
    chunk->used = kChunkHeaderSize;
    heap->chunks = chunk;
  }
  auto* header = reinterpret_cast<BlockHeader*>(reinterpret_cast<char*>(chunk) + chunk->used);
  chunk->used += blockSize;
  *header = {blockSize, static_cast<uint32_t>(size), 1};
  return header + 1;
}

void* PlatformHeapAlloc(PlatformHeap* heap, size_t size) {
  // The header keeps the requested size in 32 bits.
  if (heap == nullptr || size > UINT32_MAX) return nullptr;
  std::lock_guard lock(heap->mutex);
  return size <= kSmallLimit ? AllocSmall(heap, size) : AllocLarge(heap, size);
}

void PlatformHeapFree(PlatformHeap* heap, void* block) {
  if (heap == nullptr || block == nullptr) return;
  std::lock_guard lock(heap->mutex);
  auto* header = static_cast<BlockHeader*>(block) - 1;
  size_t dataSize = header->blockSize - kHeaderSize;
  // Small data sizes are rounded up to at most 4096, so a greater one can only come from
  // AllocLarge and has a LargeBlock in front.
  if (dataSize > kSmallLimit) {
    auto* large = reinterpret_cast<LargeBlock*>(header) - 1;
    if (large->prev)
      large->prev->next = large->next;
    else
      heap->large = large->next;
    if (large->next) large->next->prev = large->prev;
    munmap(large, large->mappedSize);
    return;
  }
  header->busy = 0;
  auto* free = static_cast<FreeBlock*>(block);
  // The rounded size leads back to the same class: 100 bytes were carved as 112, and both give
  // class 6.
  size_t cls = ClassOf(dataSize);
  free->next = heap->freeLists[cls];
  heap->freeLists[cls] = free;
}

bool PlatformHeapUsedSize(PlatformHeap* heap, size_t* bytes) {
  if (heap == nullptr) return false;
  std::lock_guard lock(heap->mutex);
  size_t total = 0;
  for (Chunk* chunk = heap->chunks; chunk; chunk = chunk->next) {
    char* end = reinterpret_cast<char*>(chunk) + chunk->used;
    for (char* p = reinterpret_cast<char*>(chunk) + kChunkHeaderSize; p < end;) {
      auto* header = reinterpret_cast<BlockHeader*>(p);
      // Freed small blocks stay in their chunk, so they are stepped over but not counted.
      if (header->busy) total += header->requested;
      p += header->blockSize;
    }
  }
  for (LargeBlock* block = heap->large; block; block = block->next) {
    // No busy test is needed, as a large block leaves the list when it is freed.
    total += reinterpret_cast<BlockHeader*>(block + 1)->requested;
  }
  *bytes = total;
  return true;
}
