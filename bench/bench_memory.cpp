// The allocator against its peers, on 1 to 8 threads: the plain pair of 16 to 4096 bytes
// against glibc's malloc/free and against the engine heap (mimalloc) called directly, the
// size query against malloc_usable_size, and the tracked pair (tracking and Telemetry off)
// against the plain pair.
//
// Every comparison times short batches of the measured operation and of its peer in turn and
// keeps each side's best batch, so load from other work on the machine falls on both sides
// alike. The ratio is measured / peer of the times summed over the threads; the table at the end
// gives each with its target and ok or MISSED.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>

#include "BenchRatio.h"
#include "PlatformEngineHeap.h"
#include "ZORMemory.h"

namespace {

using SizeCycle = std::array<size_t, 64>;

// 64 sizes spread over 16..4096 bytes, the same sequence for every side.
constexpr SizeCycle kMixedSizes = [] {
  SizeCycle sizes{};
  uint32_t x = 12345;
  for (size_t& size : sizes) {
    x = x * 1103515245u + 12345u;
    size = 16 + (x >> 8) % (4096 - 16 + 1);
  }
  return sizes;
}();

constexpr SizeCycle Fixed(size_t size) {
  SizeCycle sizes{};
  for (size_t& s : sizes) s = size;
  return sizes;
}

// The sizes the running comparison cycles through, set by it on each of its threads.
thread_local const SizeCycle* t_sizes = &kMixedSizes;

inline size_t SizeAt(size_t i) {
  return (*t_sizes)[i & 63];
}

// An allocation and a free against a working set of live blocks, as an engine allocates: each
// step frees one of 1024 live blocks, picked pseudo-randomly, and takes a new one in its
// place, so the heap works in its steady state. (A pair on an empty working set, or a ring
// freed in strict order, times a heap's page-emptied path or one of its free-list corner
// cases instead: mimalloc's 64-byte pair measured 6 ns with 1024 blocks in a ring, 15 ns with
// 256.)
template <void* (*Allocate)(size_t), void (*Free)(void*)>
struct LiveSet {
  std::array<void*, 1024> blocks{};
  uint32_t pick = 1;
  LiveSet() {
    for (size_t i = 0; i < blocks.size(); ++i) blocks[i] = Allocate(SizeAt(i));
  }
  ~LiveSet() {
    for (void* block : blocks) Free(block);
  }
  void Step(size_t i) {
    pick = pick * 1664525u + 1013904223u;
    void*& slot = blocks[pick >> 22];
    Free(slot);
    slot = Allocate(SizeAt(i));
    benchmark::DoNotOptimize(slot);
  }
};

void* TrackedAllocate(size_t size) {
  return ZORMallocWithTracking(size, "Bench/block", "bench_memory", __LINE__);
}

template <void* (*Allocate)(size_t), void (*Free)(void*)>
struct Pair {
  static void Run(size_t i) {
    thread_local LiveSet<Allocate, Free> s_live;
    s_live.Step(i);
  }
};

using MallocPair = Pair<std::malloc, std::free>;
using ZorPair = Pair<ZORMalloc, ZORFree>;
using EngineHeapPair = Pair<PlatformEngineHeapAllocate, PlatformEngineHeapFree>;
using TrackedPair = Pair<TrackedAllocate, ZORFreeWithTracking>;

// Size queries of 64 live blocks of each family.
template <void* (*Allocate)(size_t), void (*Free)(void*)>
struct LiveBlocks {
  std::array<void*, 64> blocks;
  LiveBlocks() {
    for (size_t i = 0; i < 64; ++i) blocks[i] = Allocate(kMixedSizes[i]);
  }
  ~LiveBlocks() {
    for (void* block : blocks) Free(block);
  }
};

struct ZorSizeQuery {
  static void Run(size_t i) {
    thread_local LiveBlocks<ZORMalloc, ZORFree> s_live;
    size_t size = ZORMSize(s_live.blocks[i & 63]);
    benchmark::DoNotOptimize(size);
  }
};

struct MallocSizeQuery {
  static void Run(size_t i) {
    thread_local LiveBlocks<std::malloc, std::free> s_live;
    size_t size = malloc_usable_size(s_live.blocks[i & 63]);
    benchmark::DoNotOptimize(size);
  }
};

template <class Operation>
double BestBatchNanoseconds(double best) {
  constexpr size_t kBatch = 1000;
  const auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < kBatch; ++i) Operation::Run(i);
  const std::chrono::duration<double, std::nano> elapsed = std::chrono::steady_clock::now() - start;
  return std::min(best, elapsed.count() / kBatch);
}

struct Comparison {
  const char* name;
  const char* label;
  const SizeCycle* sizes;
  double limit;  // 0: reported, no target
  void (*run)(benchmark::State&, Comparison*);
  // Best batch times of the last (reported) run, by thread count and thread.
  double measured[9][8] = {};
  double peer[9][8] = {};
};

std::mutex s_ratioMutex;

template <class Measured, class Peer>
void RunRatio(benchmark::State& state, Comparison* comparison) {
  t_sizes = comparison->sizes;
  double measured = std::numeric_limits<double>::infinity();
  double peer = measured;
  for (auto _ : state) {
    peer = BestBatchNanoseconds<Peer>(peer);
    measured = BestBatchNanoseconds<Measured>(measured);
  }
  state.counters["measured_ns"] = benchmark::Counter(measured, benchmark::Counter::kAvgThreads);
  state.counters["peer_ns"] = benchmark::Counter(peer, benchmark::Counter::kAvgThreads);
  state.counters["ratio"] = benchmark::Counter(measured / peer, benchmark::Counter::kAvgThreads);
  std::lock_guard lock(s_ratioMutex);
  // Each run with more iterations replaces the one before: the last is the one reported.
  comparison->measured[state.threads()][state.thread_index()] = measured;
  comparison->peer[state.threads()][state.thread_index()] = peer;
}

constexpr SizeCycle k16 = Fixed(16), k64 = Fixed(64), k256 = Fixed(256), k1024 = Fixed(1024),
                    k4096 = Fixed(4096);

Comparison s_comparisons[] = {
    {"ZORMalloc_vs_malloc_mixed", "ZORMalloc/ZORFree 16..4096 B mixed vs malloc/free", &kMixedSizes,
     0.8, RunRatio<ZorPair, MallocPair>},
    {"ZORMalloc_vs_malloc_16", "ZORMalloc/ZORFree 16 B vs malloc/free", &k16, 0,
     RunRatio<ZorPair, MallocPair>},
    {"ZORMalloc_vs_malloc_64", "ZORMalloc/ZORFree 64 B vs malloc/free", &k64, 0,
     RunRatio<ZorPair, MallocPair>},
    {"ZORMalloc_vs_malloc_256", "ZORMalloc/ZORFree 256 B vs malloc/free", &k256, 0,
     RunRatio<ZorPair, MallocPair>},
    {"ZORMalloc_vs_malloc_1024", "ZORMalloc/ZORFree 1024 B vs malloc/free", &k1024, 0,
     RunRatio<ZorPair, MallocPair>},
    {"ZORMalloc_vs_malloc_4096", "ZORMalloc/ZORFree 4096 B vs malloc/free", &k4096, 0,
     RunRatio<ZorPair, MallocPair>},
    {"ZORMalloc_vs_engine_heap_mixed", "ZORMalloc/ZORFree mixed vs the engine heap directly",
     &kMixedSizes, 1.1, RunRatio<ZorPair, EngineHeapPair>},
    {"ZORMalloc_vs_engine_heap_64", "ZORMalloc/ZORFree 64 B vs the engine heap directly", &k64, 1.3,
     RunRatio<ZorPair, EngineHeapPair>},
    {"ZORMSize_vs_malloc_usable_size", "ZORMSize vs malloc_usable_size", &kMixedSizes, 1.0,
     RunRatio<ZorSizeQuery, MallocSizeQuery>},
    {"tracked_off_vs_ZORMalloc", "tracked pair (tracking off) vs plain pair, mixed", &kMixedSizes,
     1.2, RunRatio<TrackedPair, ZorPair>},
};

void PrintRatios() {
  std::printf(
      "\nRatios (ours / peer, best batch per side, summed over the threads; engine heap: "
      "%s):\n",
      PlatformEngineHeapName());
  for (const Comparison& c : s_comparisons) {
    for (int threads = 1; threads <= 8; ++threads) {
      double measured = 0, peer = 0;
      for (int thread = 0; thread < threads; ++thread) {
        measured += c.measured[threads][thread];
        peer += c.peer[threads][thread];
      }
      if (peer == 0) continue;
      const double ratio = measured / peer;
      if (c.limit > 0) {
        std::printf("  %-56s threads:%d %5.2fx  (<= %.2fx)  %s\n", c.label, threads, ratio, c.limit,
                    BenchVerdict(ratio <= c.limit));
      } else {
        std::printf("  %-56s threads:%d %5.2fx  (reported)\n", c.label, threads, ratio);
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (Comparison& c : s_comparisons) {
    benchmark::RegisterBenchmark(c.name, c.run, &c)->ThreadRange(1, 8)->UseRealTime();
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  PrintRatios();
  benchmark::Shutdown();
  return 0;
}
