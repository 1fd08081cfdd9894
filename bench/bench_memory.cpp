// The allocator against its peers: the plain pair against malloc/free, and the tracked pair
// (tracking and Telemetry off) against the plain pair, on 1 to 8 threads.
//
// The Ratio benchmarks time short batches of the measured pair and of its peer in turn and
// keep each side's best batch, so load from other work on the machine falls on both sides
// alike; the "ratio" counter is measured / peer (averaged over the threads).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "BenchRatio.h"
#include "ZORMemory.h"

namespace {

constexpr size_t kSize = 64;

struct MallocPair {
  static void Run() {
    void* p = std::malloc(kSize);
    benchmark::DoNotOptimize(p);
    std::free(p);
  }
};

struct ZorPair {
  static void Run() {
    void* p = ZORMalloc(kSize);
    benchmark::DoNotOptimize(p);
    ZORFree(p);
  }
};

struct TrackedPair {
  static void Run() {
    void* p = ZORMallocWithTracking(kSize, "Bench/block", "bench_memory", __LINE__);
    benchmark::DoNotOptimize(p);
    ZORFreeWithTracking(p);
  }
};

template <class Pair>
void BM_Pair(benchmark::State& state) {
  for (auto _ : state) Pair::Run();
}

template <class Pair>
double BestBatchNanoseconds(double best) {
  constexpr int kBatch = 1000;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kBatch; ++i) Pair::Run();
  const std::chrono::duration<double, std::nano> elapsed = std::chrono::steady_clock::now() - start;
  return std::min(best, elapsed.count() / kBatch);
}

template <class Measured, class Peer>
void BM_Ratio(benchmark::State& state) {
  double measured = std::numeric_limits<double>::infinity();
  double peer = measured;
  for (auto _ : state) {
    peer = BestBatchNanoseconds<Peer>(peer);
    measured = BestBatchNanoseconds<Measured>(measured);
  }
  state.counters["measured_ns"] = benchmark::Counter(measured, benchmark::Counter::kAvgThreads);
  state.counters["peer_ns"] = benchmark::Counter(peer, benchmark::Counter::kAvgThreads);
  state.counters["ratio"] = benchmark::Counter(measured / peer, benchmark::Counter::kAvgThreads);
}

BENCHMARK(BM_Pair<MallocPair>)->Name("malloc_free")->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_Pair<ZorPair>)->Name("ZORMalloc_ZORFree")->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_Pair<TrackedPair>)
    ->Name("ZORMallocWithTracking_off")
    ->ThreadRange(1, 8)
    ->UseRealTime();

BENCHMARK(BM_Ratio<ZorPair, MallocPair>)
    ->Name("Ratio_ZORMalloc_vs_malloc")
    ->ThreadRange(1, 8)
    ->UseRealTime();
BENCHMARK(BM_Ratio<TrackedPair, ZorPair>)
    ->Name("Ratio_tracked_off_vs_ZORMalloc")
    ->ThreadRange(1, 8)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  struct Compared {
    const char* label;
    const char* run;
    const char* target;
  };
  const Compared compared[] = {
      {"ZORMalloc/ZORFree vs malloc/free", "Ratio_ZORMalloc_vs_malloc", "<= 1.15x"},
      {"tracked (tracking off) vs ZORMalloc/ZORFree", "Ratio_tracked_off_vs_ZORMalloc", "<= 1.5x"},
  };
  std::vector<std::string> texts;  // the labels and run names the ratios point into
  texts.reserve(std::size(compared) * 4 * 2);
  std::vector<BenchRatio> ratios;
  for (const Compared& c : compared) {
    for (int threads : {1, 2, 4, 8}) {
      const std::string& label =
          texts.emplace_back(std::string(c.label) + ", " + std::to_string(threads) + " thread(s)");
      const std::string& run =
          texts.emplace_back(std::string(c.run) + "/real_time/threads:" + std::to_string(threads));
      ratios.push_back({label.c_str(), run.c_str(), nullptr, c.target});
    }
  }
  return BenchRatioMain(argc, argv, ratios);
}
