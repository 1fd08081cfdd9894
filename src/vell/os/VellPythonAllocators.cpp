// The host's Python allocators: the tracking hooks of both slots and the block allocator.
#include "os/VellPythonAllocators.h"

#include <Python.h>

#include <atomic>
#include <cstring>

#include "PlatformMemory.h"
#include "ZORMemory.h"
#include "ZorLog.h"
#include "diagnostics/MemoryTracker.h"
#include "os/VellLogChannels.h"

namespace {

// Connects CPython's raw memory functions and arena allocator to the host and keeps the byte
// figures reported for the runtime. Raw requests pass through the hooks, which add and subtract
// the size the allocator reports for a block. Arenas either take the same path or are committed as
// whole pages, tallied as a block count times one block size. The two tallies cover separate
// memory, so their sum counts nothing twice. Installation happens once, and its first argument
// decides the path of the arenas.
constexpr const char* kTag = "Python";  // the runtime passes no tag of its own
constexpr const char* kFile = "PythonAllocatorHooks";

// Live bytes through the hooks (any thread: raw allocations need no interpreter lock).
std::atomic<int64_t> s_hookedBytes{0};
bool s_installed = false;

// Uses the size the allocator reports, not the size requested, so the free side needs no stored
// length and cancels exactly what was added. Null, from a failed allocation or a free of null,
// counts nothing.
void Count(void* block, int64_t sign) {
  if (block)
    s_hookedBytes.fetch_add(sign * static_cast<int64_t>(ZORMSize(block)),
                            std::memory_order_relaxed);
}

// The runtime asks for 0 bytes and expects a distinct block.
void* HookMalloc(void*, size_t size) {
  void* block = ZORMallocWithTracking(size ? size : 1, kTag, kFile, __LINE__);
  Count(block, 1);
  return block;
}

void* HookCalloc(void*, size_t count, size_t size) {
  // Refuses a product that would wrap: with a 64-bit size_t, 2^60 items of 16 bytes exceed
  // SIZE_MAX / 16 = 2^60 - 1. Testing size first avoids dividing by zero.
  if (size != 0 && count > SIZE_MAX / size) return nullptr;
  const size_t bytes = count * size;
  void* block = HookMalloc(nullptr, bytes);
  if (block) std::memset(block, 0, bytes);
  return block;
}

void* HookRealloc(void*, void* block, size_t size) {
  if (!block) return HookMalloc(nullptr, size);
  // Read before the reallocation, because the old block may no longer exist afterwards.
  const int64_t before = static_cast<int64_t>(ZORMSize(block));
  void* moved = ZORReallocWithTracking(block, size ? size : 1, kTag, kFile, __LINE__);
  if (moved) {
    s_hookedBytes.fetch_add(static_cast<int64_t>(ZORMSize(moved)) - before,
                            std::memory_order_relaxed);
  }
  return moved;
}

void HookFree(void*, void* block) {
  // Must precede the free: the size can be read only while the block is live.
  Count(block, -1);
  ZORFreeWithTracking(block);
}

void* ArenaAlloc(void*, size_t size) {
  return HookMalloc(nullptr, size);
}

void ArenaFree(void*, void* block, size_t) {
  HookFree(nullptr, block);
}

// The block allocator: every arena the same size; the size of the last block is kept.
std::atomic<uint32_t> s_blockSize{0};
std::atomic<uint32_t> s_blockCount{0};

void PublishBlocks() {
  MemoryTrackerSetPythonBlockBytes(VellPythonBlockBytes());
}

void* BlockMalloc(void*, size_t size) {
  s_blockSize.store(static_cast<uint32_t>(size), std::memory_order_relaxed);
  void* block = PlatformCommitPages(size);
  if (!block) {
    ZOR::LogFuncChannel(VellMainChannel(), ZOR::LOGTYPE_ERR, 0, "PyZOR_BlockMalloc out of memory");
    return nullptr;
  }
  // Counted only after the commit succeeded, so a failed request leaves the count alone.
  s_blockCount.fetch_add(1, std::memory_order_relaxed);
  PublishBlocks();
  return block;
}

void BlockFree(void*, void* block, size_t size) {
  if (!block) return;
  s_blockCount.fetch_sub(1, std::memory_order_relaxed);
  PublishBlocks();
  PlatformReleasePages(block, size);
}

}  // namespace

void VellInstallPythonAllocators(bool blockAllocator) {
  if (s_installed) return;
  s_installed = true;
  PyMemAllocatorEx raw = {nullptr, &HookMalloc, &HookCalloc, &HookRealloc, &HookFree};
  PyMem_SetAllocator(PYMEM_DOMAIN_RAW, &raw);
  PyObjectArenaAllocator arenas = {nullptr, &ArenaAlloc, &ArenaFree};
  if (blockAllocator) arenas = {nullptr, &BlockMalloc, &BlockFree};
  PyObject_SetArenaAllocator(&arenas);
}

int64_t VellPythonAllocatedBytes() {
  return s_hookedBytes.load(std::memory_order_relaxed) +
         static_cast<int64_t>(VellPythonBlockBytes());
}

uint64_t VellPythonBlockBytes() {
  // Widened before multiplying: 20,000 blocks of 262,144 bytes are 5,242,880,000, more than 32
  // bits hold.
  return static_cast<uint64_t>(s_blockCount.load(std::memory_order_relaxed)) *
         s_blockSize.load(std::memory_order_relaxed);
}
