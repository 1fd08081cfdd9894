// The plain and aligned allocator families, guarded blocks and the usage counter.
#include "ZORMemory.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cinttypes>
#include <cstddef>
#include <cstdarg>
#include <cstring>
#include <cwchar>
#include <deque>
#include <map>
#include <mutex>
#include <new>

#include <pthread.h>

#include "PlatformCommandLine.h"
#include "PlatformEngineHeap.h"
#include "PlatformMemory.h"
#include "PlatformThread.h"
#include "ZORMemoryInternal.h"
#include "ZorAssert.h"
#include "ZorLog.h"
#include "ZorMemoryTracker.h"

#define IS_2_POW_N(x) (((x) & ((x)-1)) == 0)

namespace {

// ---- Usage counter ----------------------------------------------------------------------------
// Every thread counts in a slot of its own, so the hot path is a plain add on a cache line no
// other thread writes; the total is the sum over the slots. A thread keeps its slot in an
// initial-exec thread-local pointer: one load from the thread's static block, where the
// general model would call into the dynamic loader on every access from a module loaded at
// run time (the pointer fits the static room the loader keeps for such modules). A thread
// takes a free slot on its first count and gives it back when it ends; the slot keeps its count
// for the next owner. Threads that find no free slot count in one shared atomic. Slots are
// taken in plain mode only (guarded blocks count in the shared atomic), so a thread that has
// a slot is known to run in plain mode: the plain pair's hot path tests the slot alone. A thread
// without one points at a stand-in whose size bound is 0, so the allocation's one comparison
// with the slot's bound covers the missing slot, guard mode and the request limit together.

using UsageSlot = ZorUsageSlot;

// What a thread without a slot of its own points at: nothing counts in it.
constinit UsageSlot s_noUsageSlot{0};

class UsageCounter {
 public:
  // The calling thread's own slot, or the stand-in (see t_zorUsageSlot).
  static UsageSlot* OwnSlot() { return t_zorUsageSlot; }

  // Only the owner writes its slot (it alone takes and gives it back): no atomic add needed.
  static void AddToSlot(UsageSlot* slot, int64_t delta) {
    if (delta >= 0) {
      ZorUsageSlotAllocated(slot, static_cast<uint64_t>(delta));
    } else {
      ZorUsageSlotFreed(slot, static_cast<uint64_t>(-delta));
    }
  }

  // Counts on the calling thread's own slot; false, nothing counted, when it has none yet.
  bool TryAdd(int64_t delta) {
    UsageSlot* slot = t_zorUsageSlot;
    if (!ZorIsOwnUsageSlot(slot)) [[unlikely]]
      return false;
    AddToSlot(slot, delta);
    return true;
  }

  void Add(int64_t delta) {
    if (!TryAdd(delta)) [[unlikely]]
      AddRare(delta);
  }

  // Takes a slot for the calling thread and counts there, or in the shared count. Plain mode
  // only.
  [[gnu::noinline, gnu::cold]] void AddRare(int64_t delta);

  // Guarded blocks: the shared count, so that no thread of guard mode ever has a slot.
  void AddShared(int64_t delta) { m_shared.fetch_add(delta, std::memory_order_relaxed); }

  // Sums the slots ever taken only: the frame reads the total, and a process has a few threads.
  // Every freed word first, then every allocated word: a free seen (on any slot) brings the
  // allocation it followed, so a block freed on another thread than its own is never counted
  // as freed but not allocated.
  uint64_t Total() const {
    uint64_t taken[kTakenWords];
    for (size_t word = 0; word < kTakenWords; ++word)
      taken[word] = m_taken[word].load(std::memory_order_acquire);
    int64_t total = m_shared.load(std::memory_order_relaxed);
    uint64_t freed = 0;
    ForEachTaken(taken, [&](const UsageSlot& slot) {
      freed += slot.freed.load(std::memory_order_acquire);
    });
    uint64_t allocated = 0;
    ForEachTaken(taken, [&](const UsageSlot& slot) {
      allocated += slot.allocated.load(std::memory_order_relaxed);
    });
    total += static_cast<int64_t>(allocated - freed);
    return total > 0 ? static_cast<uint64_t>(total) : 0;
  }

 private:
  static constexpr size_t kSlotCount = 256;
  static constexpr size_t kProbes = 8;
  static constexpr size_t kTakenWords = kSlotCount / 64;

  static size_t SlotIndex(uintptr_t self, size_t probe) {
    return ((self * 0x9E3779B97F4A7C15ull >> 56) + probe) & (kSlotCount - 1);
  }

  static void ReleaseSlot(void* slot);

  template <class Visit>
  void ForEachTaken(const uint64_t (&taken)[kTakenWords], Visit visit) const {
    for (size_t word = 0; word < kTakenWords; ++word) {
      for (uint64_t bits = taken[word]; bits != 0; bits &= bits - 1)
        visit(m_slots[word * 64 + static_cast<size_t>(std::countr_zero(bits))]);
    }
  }

  UsageSlot m_slots[kSlotCount];
  // A bit per slot, set when the slot is first taken and kept: a slot keeps its count for
  // its next owner, so a slot never taken holds 0.
  std::atomic<uint64_t> m_taken[kTakenWords] = {};
  std::atomic<int64_t> m_shared{0};
};

// Constant-initialised, so it counts from the first allocation of the process on.
constinit UsageCounter s_usage;

// The thread's end gives its slot back; without the key (none left) slots stay taken, which
// only sends later threads to the shared count sooner.
pthread_key_t s_slotReleaseKey;
bool s_slotReleaseKeyMade = false;

// Runs on the ending thread: its later frees (other destructors) take a slot anew.
void UsageCounter::ReleaseSlot(void* slot) {
  t_zorUsageSlot = &s_noUsageSlot;
  static_cast<UsageSlot*>(slot)->owner.store(0, std::memory_order_release);
}

void UsageCounter::AddRare(int64_t delta) {
  const uintptr_t self = PlatformThreadToken();
  static pthread_once_t s_keyOnce = PTHREAD_ONCE_INIT;
  pthread_once(&s_keyOnce, [] {
    s_slotReleaseKeyMade = pthread_key_create(&s_slotReleaseKey, &ReleaseSlot) == 0;
  });
  for (size_t probe = 0; probe < kProbes; ++probe) {
    const size_t index = SlotIndex(self, probe);
    UsageSlot& slot = m_slots[index];
    uintptr_t free = 0;
    // Acquire: a slot given back by an ended thread comes with that thread's last count.
    if (!slot.owner.compare_exchange_strong(free, self, std::memory_order_acquire,
                                            std::memory_order_relaxed)) {
      continue;
    }
    m_taken[index / 64].fetch_or(uint64_t{1} << (index % 64), std::memory_order_relaxed);
    if (s_slotReleaseKeyMade) pthread_setspecific(s_slotReleaseKey, &slot);
    t_zorUsageSlot = &slot;
    AddToSlot(&slot, delta);
    return;
  }
  m_shared.fetch_add(delta, std::memory_order_relaxed);
}

// ---- Guard mode ----------------------------------------------------------------------------
// Read on first use rather than only by the load-time set-up: a static initialiser elsewhere
// may allocate first, and its block must be freed in the mode it was allocated in.

enum GuardState : uint8_t { kGuardsOff = 0, kGuardsOn = 1, kGuardsUnknown = 2 };
constinit std::atomic<uint8_t> s_guardState{kGuardsUnknown};

[[gnu::noinline, gnu::cold]] bool ResolveGuards() {
  // Every thread that races here reads the same command line, so the stores agree.
  const bool on = PlatformCommandLineContains("/memoryGuards");
  s_guardState.store(on ? kGuardsOn : kGuardsOff, std::memory_order_relaxed);
  return on;
}

inline bool GuardsOn() {
  const uint8_t state = s_guardState.load(std::memory_order_relaxed);
  if (state == kGuardsUnknown) [[unlikely]]
    return ResolveGuards();
  return state == kGuardsOn;
}

// ---- Failure reports -----------------------------------------------------------------------

std::atomic<ZorMemoryBreakHook> s_breakHook{nullptr};

void LogAllocationFailure(size_t heapBytes) {
  ZorMemoryLogError("Failed to allocate %zu bytes of memory", heapBytes);
}

// ---- Guarded blocks ------------------------------------------------------------------------
// Guard mode keeps its own record of the live blocks, so no check ever reads memory that went
// back to the heap: a pointer that is not a live guarded block is reported from the record
// alone. Freed blocks wait in a quarantine (filled with 0xDD) before the heap gets them back,
// so their addresses are not reused at once and stray writes land in memory still ours.

constexpr uint32_t kFreedSizeWord = 0xDDDDDDDD;
constexpr uint8_t kFrontGuardByte = 0xEE;
constexpr uint8_t kBackGuardByte = 0xEF;
constexpr uint8_t kFreedByte = 0xDD;
constexpr size_t kSizeWordBytes = 4;
constexpr size_t kQuarantineMaxBytes = 32u << 20;
constexpr size_t kQuarantineMaxBlocks = 16384;

// The record's own memory comes straight from malloc: it must never come back through the
// allocator it serves.
template <class T>
struct RawAllocator {
  using value_type = T;
  RawAllocator() = default;
  template <class U>
  RawAllocator(const RawAllocator<U>&) {}
  T* allocate(size_t n) {
    if (void* p = std::malloc(n * sizeof(T))) return static_cast<T*>(p);
    throw std::bad_alloc();
  }
  void deallocate(T* p, size_t) { std::free(p); }
  friend bool operator==(const RawAllocator&, const RawAllocator&) { return true; }
};

using BlockMap =
    std::map<uintptr_t, uint32_t, std::less<>, RawAllocator<std::pair<const uintptr_t, uint32_t>>>;

bool AllBytesAre(const uint8_t* bytes, size_t count, uint8_t value);

class GuardedBlocks {
 public:
  // Built in static storage, not by operator new (which may itself come here), and never
  // destroyed: frees run until the process ends.
  static GuardedBlocks& Get() {
    alignas(GuardedBlocks) static unsigned char s_storage[sizeof(GuardedBlocks)];
    static GuardedBlocks* s_blocks = new (s_storage) GuardedBlocks;
    return *s_blocks;
  }

  bool Register(uintptr_t data, uint32_t size) {
    std::lock_guard lock(m_mutex);
    try {
      m_live[data] = size;
    } catch (const std::bad_alloc&) {
      return false;
    }
    return true;
  }

  // Takes the block out of the live record; false when it was not live.
  bool Unregister(uintptr_t data) {
    std::lock_guard lock(m_mutex);
    return m_live.erase(data) != 0;
  }

  // The size of a live block; false when the pointer is not one.
  bool LiveSize(uintptr_t data, uint32_t& size) {
    std::lock_guard lock(m_mutex);
    auto it = m_live.find(data);
    if (it == m_live.end()) return false;
    size = it->second;
    return true;
  }

  // True when [address, address + bytes) lies inside a live block's data.
  bool IsInsideLiveBlock(uintptr_t address, size_t bytes) {
    std::lock_guard lock(m_mutex);
    auto it = m_live.upper_bound(address);
    if (it == m_live.begin()) return false;
    --it;
    return address + bytes <= it->first + it->second;
  }

  // Parks a freed block (already filled with 0xDD) and hands the oldest parked blocks back to
  // the heap while the quarantine is over its limits.
  void Quarantine(uintptr_t data, uint32_t size) {
    std::lock_guard lock(m_mutex);
    try {
      m_quarantine.push_back({data, size});
    } catch (const std::bad_alloc&) {
      PlatformProcessHeapFree(HeapBlockOf(data));  // no room to park it: release it at once
      return;
    }
    m_quarantineBytes += size + kZorGuardOverhead;
    while (m_quarantine.size() > kQuarantineMaxBlocks || m_quarantineBytes > kQuarantineMaxBytes) {
      const Parked oldest = m_quarantine.front();
      m_quarantine.pop_front();
      m_quarantineBytes -= oldest.size + kZorGuardOverhead;
      PlatformProcessHeapFree(HeapBlockOf(oldest.data));
    }
  }

  static void* HeapBlockOf(uintptr_t data) {
    return reinterpret_cast<void*>(data - kZorGuardFrontSize);
  }

  // True when every live block still has its guard bytes; read under the lock, so no block
  // can be freed while it is checked.
  bool AllGuardsIntact() {
    std::lock_guard lock(m_mutex);
    for (const auto& [data, size] : m_live) {
      const auto* block = static_cast<const uint8_t*>(HeapBlockOf(data));
      if (!AllBytesAre(block + kSizeWordBytes, kZorGuardFrontSize - kSizeWordBytes,
                       kFrontGuardByte) ||
          !AllBytesAre(block + kZorGuardFrontSize + size, kZorGuardBackSize, kBackGuardByte))
        return false;
    }
    return true;
  }

 private:
  struct Parked {
    uintptr_t data;
    uint32_t size;
  };

  std::mutex m_mutex;
  BlockMap m_live;  // ordered: an aligned free looks up the block that holds an address
  std::deque<Parked, RawAllocator<Parked>> m_quarantine;
  size_t m_quarantineBytes = 0;
};

// "<what> at 0x<caller's pointer>", then the break. Reported outside every lock: the log core
// allocates through this family.
void ReportGuardFault(const char* what, const void* ptr) {
  ZorMemoryLogError("%s at 0x%016" PRIXPTR, what, reinterpret_cast<uintptr_t>(ptr));
  ZorMemoryDebugBreak();
}

bool AllBytesAre(const uint8_t* bytes, size_t count, uint8_t value) {
  for (size_t i = 0; i < count; ++i) {
    if (bytes[i] != value) return false;
  }
  return true;
}

// The underlying block of an aligned pointer, or null (already reported) when guard mode
// knows the slot before it is not inside a live block.
void* AlignedUnderlying(void* ptr) {
  const uintptr_t slot = reinterpret_cast<uintptr_t>(ptr) - sizeof(void*);
  if (GuardsOn() && !GuardedBlocks::Get().IsInsideLiveBlock(slot, sizeof(void*))) {
    ZorMemoryLogError("Freeing an aligned block that was already freed at 0x%016" PRIXPTR,
                      reinterpret_cast<uintptr_t>(ptr));
    return nullptr;
  }
  void* underlying;
  std::memcpy(&underlying, reinterpret_cast<void*>(slot), sizeof underlying);
  return underlying;
}

// Alignments below the back-pointer's own are raised to it, so the slot is always aligned.
constexpr size_t kMinimumAlignment = alignof(void*);

}  // namespace

// ---- Internal hooks shared with the tracking family ----------------------------------------

void ZorMemoryLogError(const char* format, ...) {
  va_list args;
  va_start(args, format);
  ZOR::LogFuncChannel_v(ZorGetDefaultLogChannel(), ZOR::LOGTYPE_ERR, 0, format, args);
  va_end(args);
}

void ZorMemoryDebugBreak() {
  if (ZorMemoryBreakHook hook = s_breakHook.load(std::memory_order_acquire)) {
    hook();
  } else {
    ZorDebugBreak();
  }
}

ZorMemoryBreakHook ZorSetMemoryBreakHook(ZorMemoryBreakHook hook) {
  return s_breakHook.exchange(hook, std::memory_order_acq_rel);
}

bool ZORMemoryGuardsEnabled() {
  return GuardsOn();
}

bool ZORValidateGuardedBlocks() {
  return !GuardsOn() || GuardedBlocks::Get().AllGuardsIntact();
}

// ---- Plain family --------------------------------------------------------------------------

constinit thread_local ZorUsageSlot* t_zorUsageSlot __attribute__((tls_model("initial-exec"))) =
    &s_noUsageSlot;

// The pair's common case is inline (ZORMemory.h); its rare cases are functions of their own.
// The counter counts the size asked for on both sides, kept in the block's header, so a free
// costs one load instead of a size query of the heap: the query looks up the block's page just
// as the heap's free does again right after, and measured the larger half of what this layer
// cost over mimalloc.
static_assert(kZorPlainHeaderSize % alignof(std::max_align_t) == 0);

namespace {

// The inline pair stays exported for callers without the header: taking its address here
// emits its one out-of-line copy, with the visibility its declaration gives.
struct ExportedPlainPair {
  void* (*allocate)(size_t);
  void (*free)(void*);
};
[[gnu::used]] constinit const ExportedPlainPair s_exportedPlainPair{&ZORMalloc, &ZORFree};

}  // namespace

// The first allocation of a thread (it has no counter slot yet), one in guard mode, or one
// too large.
[[gnu::noinline]] void* ZorPlainMallocRare(size_t size) {
  if (GuardsOn()) return ZORMallocWithGuard(size);
  if (size > kZorMaxAllocationSize) {
    LogAllocationFailure(size);
    return nullptr;
  }
  void* block = PlatformEngineHeapAllocate(size + kZorPlainHeaderSize);
  if (block == nullptr) {
    LogAllocationFailure(size + kZorPlainHeaderSize);
    return nullptr;
  }
  s_usage.Add(static_cast<int64_t>(size));
  return ZorPlainData(block, size);
}

// The heap refused a block that was already counted.
[[gnu::noinline]] void* ZorPlainMallocFailed(size_t size) {
  UsageCounter::AddToSlot(UsageCounter::OwnSlot(), -static_cast<int64_t>(size));
  LogAllocationFailure(size + kZorPlainHeaderSize);
  return nullptr;
}

// A free on a thread that has no counter slot (yet, or any more), or in guard mode.
[[gnu::noinline]] void ZorPlainFreeRare(void* ptr) {
  if (GuardsOn()) return ZORFreeWithGuard(ptr);
  s_usage.Add(-static_cast<int64_t>(ZorPlainSize(ptr)));
  PlatformEngineHeapFree(ZorPlainHeapBlock(ptr));
}

void* ZORMallocWithGuard(size_t size) {
  if (size > kZorMaxAllocationSize) [[unlikely]] {
    LogAllocationFailure(size + kZorGuardOverhead);
    return nullptr;
  }
  const size_t heapBytes = size + kZorGuardOverhead;
  auto* block = static_cast<uint8_t*>(PlatformProcessHeapAllocate(heapBytes));
  if (block == nullptr) {
    LogAllocationFailure(heapBytes);
    return nullptr;
  }
  const uint32_t sizeWord = static_cast<uint32_t>(size);
  std::memcpy(block, &sizeWord, kSizeWordBytes);
  std::memset(block + kSizeWordBytes, kFrontGuardByte, kZorGuardFrontSize - kSizeWordBytes);
  std::memset(block + kZorGuardFrontSize + size, kBackGuardByte, kZorGuardBackSize);
  uint8_t* data = block + kZorGuardFrontSize;
  if (!GuardedBlocks::Get().Register(reinterpret_cast<uintptr_t>(data), sizeWord)) {
    PlatformProcessHeapFree(block);
    LogAllocationFailure(heapBytes);
    return nullptr;
  }
  s_usage.AddShared(static_cast<int64_t>(heapBytes));
  return data;
}

void ZORFreeWithGuard(void* ptr) {
  if (ptr == nullptr) return;
  GuardedBlocks& blocks = GuardedBlocks::Get();
  const uintptr_t data = reinterpret_cast<uintptr_t>(ptr);
  if (!blocks.Unregister(data)) {
    // Not live: freed before (its memory may be the heap's again, so it is not read) or never
    // one of ours. Either way it is not freed again.
    ReportGuardFault("Freeing a block that was already freed", ptr);
    return;
  }
  // Out of the live record the block is this call's alone, so it can be checked unlocked.
  auto* block = static_cast<uint8_t*>(GuardedBlocks::HeapBlockOf(data));
  uint32_t size;
  std::memcpy(&size, block, kSizeWordBytes);
  if (!AllBytesAre(block + kSizeWordBytes, kZorGuardFrontSize - kSizeWordBytes, kFrontGuardByte)) {
    ReportGuardFault("Write outside of allocated memory detected in front of block", ptr);
  }
  if (!AllBytesAre(block + kZorGuardFrontSize + size, kZorGuardBackSize, kBackGuardByte)) {
    ReportGuardFault("Write outside of allocated memory detected after block", ptr);
  }
  const size_t heapBytes = size + kZorGuardOverhead;
  std::memset(block, kFreedByte, heapBytes);
  static_assert(kFreedSizeWord == 0x01010101u * kFreedByte);
  s_usage.AddShared(-static_cast<int64_t>(heapBytes));
  blocks.Quarantine(data, size);
}

size_t ZORMSize(const void* ptr) {
  if (ptr == nullptr) return 0;
  if (GuardsOn()) {
    // The record holds the same size as the block's size word, and never reads a freed block.
    uint32_t size = 0;
    GuardedBlocks::Get().LiveSize(reinterpret_cast<uintptr_t>(ptr), size);
    return size;
  }
  return ZorPlainSize(ptr);
}

uint64_t ZORMallocUsage() {
  return s_usage.Total();
}

void* ZORRealloc(void* ptr, size_t size) {
  if (ptr == nullptr) return ZORMalloc(size);
  if (!GuardsOn()) {
    // The heap's own reallocation: same contract (copy of the common bytes, old block kept on
    // failure), and it can grow in place.
    if (size > kZorMaxAllocationSize) [[unlikely]] {
      LogAllocationFailure(size);
      return nullptr;
    }
    const size_t oldSize = ZorPlainSize(ptr);
    void* block = PlatformEngineHeapReallocate(ZorPlainHeapBlock(ptr), size + kZorPlainHeaderSize);
    if (block == nullptr) {
      LogAllocationFailure(size + kZorPlainHeaderSize);
      return nullptr;
    }
    s_usage.Add(static_cast<int64_t>(size) - static_cast<int64_t>(oldSize));
    return ZorPlainData(block, size);
  }
  uint32_t oldSize;
  if (!GuardedBlocks::Get().LiveSize(reinterpret_cast<uintptr_t>(ptr), oldSize)) {
    ReportGuardFault("Freeing a block that was already freed", ptr);
    return nullptr;
  }
  void* block = ZORMalloc(size);
  if (block == nullptr) return nullptr;
  std::memcpy(block, ptr, std::min<size_t>(size, oldSize));
  ZORFree(ptr);
  return block;
}

char* ZORStrDup(const char* text) {
  if (text == nullptr) return nullptr;
  const size_t bytes = std::strlen(text) + 1;
  auto* copy = static_cast<char*>(ZORMalloc(bytes));
  if (copy != nullptr) std::memcpy(copy, text, bytes);
  return copy;
}

wchar_t* ZORWStrDup(const wchar_t* text) {
  if (text == nullptr) return nullptr;
  const size_t bytes = (std::wcslen(text) + 1) * sizeof(wchar_t);
  auto* copy = static_cast<wchar_t*>(ZORMalloc(bytes));
  if (copy != nullptr) std::memcpy(copy, text, bytes);
  return copy;
}

// ---- Aligned family ------------------------------------------------------------------------

void* ZORAlignedMalloc(size_t size, size_t alignment) {
  ZORAssert(IS_2_POW_N(alignment), "IS_2_POW_N( alignment )", "ZORMemory");
  alignment = std::max(alignment, kMinimumAlignment);
  // A huge alignment would wrap the padding around: it saturates instead and is refused.
  const size_t padding =
      alignment <= kZorMaxAllocationSize ? alignment - 1 + sizeof(void*) : SIZE_MAX;
  if (size > kZorMaxAllocationSize || padding > kZorMaxAllocationSize - size) [[unlikely]] {
    LogAllocationFailure(padding > SIZE_MAX - size ? SIZE_MAX : size + padding);
    return nullptr;
  }
  void* underlying = ZORMalloc(size + padding);
  if (underlying == nullptr) return nullptr;
  // Clearing the low bits moves down by less than the alignment, so the result keeps room
  // for the back-pointer in front and for size bytes behind, even for a bad alignment.
  const uintptr_t aligned = (reinterpret_cast<uintptr_t>(underlying) + padding) & ~(alignment - 1);
  std::memcpy(reinterpret_cast<void*>(aligned - sizeof(void*)), &underlying, sizeof underlying);
  return reinterpret_cast<void*>(aligned);
}

void ZORAlignedFree(void* ptr) {
  if (ptr == nullptr) return;
  if (void* underlying = AlignedUnderlying(ptr)) ZORFree(underlying);
}

void* ZORAlignedRealloc(void* ptr, size_t size, size_t alignment) {
  if (ptr == nullptr) return ZORAlignedMalloc(size, alignment);
  void* underlying = AlignedUnderlying(ptr);
  if (underlying == nullptr) return nullptr;
  const size_t offset =
      static_cast<size_t>(static_cast<uint8_t*>(ptr) - static_cast<uint8_t*>(underlying));
  const size_t usableOldSize = ZORMSize(underlying) - offset;
  void* block = ZORAlignedMalloc(size, alignment);
  if (block == nullptr) return nullptr;
  std::memcpy(block, ptr, std::min(size, usableOldSize));
  ZORFree(underlying);
  return block;
}

// ---- Process counters ----------------------------------------------------------------------

bool ZorGetProcessMemoryInfo(uint64_t& workingSet, uint64_t& pagefileUsage) {
  return PlatformReadProcessMemoryCounters(workingSet, pagefileUsage);
}

// ---- Load-time set-up ----------------------------------------------------------------------
// glibc's heap needs no switch to a low-fragmentation mode: its bins already are one.

namespace {

// Runs before every ordinary static initialiser of the binary (the first priority a program may
// use): the containers built and filled at load, which grow and are freed later, take their
// first blocks with tracking already on, so the tracker knows every block they give back. It
// uses only constant-initialised state and state built on first use.
[[gnu::constructor(101)]] void ZorInitMemory() {
  GuardsOn();
  if (PlatformCommandLineContains("/memoryTracking")) ZorEnableMemoryTracking();
}

}  // namespace
