// A tracked allocation and free (64 bytes) with tracking on and 100,000 live records,
// against the same pair with tracking off (target: 1 us a pair at most). The ratio
// (on / off) is printed after the table.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "BenchRatio.h"
#include "ZORMemory.h"
#include "ZorMemoryTracker.h"

namespace {

constexpr int kLiveRecords = 100000;

void TrackedPair() {
  void* block = ZORMallocWithTracking(64, "Bench/pair", "bench_memory_tracker", __LINE__);
  benchmark::DoNotOptimize(block);
  ZORFreeWithTracking(block);
}

void BM_TrackedPairTrackingOn(benchmark::State& state) {
  ZorEnableMemoryTracking();
  std::vector<void*> live;
  live.reserve(kLiveRecords);
  for (int i = 0; i < kLiveRecords; ++i) {
    live.push_back(ZORMallocWithTracking(16 + i % 256, i % 3 ? "Bench/liveA" : "Bench/liveB",
                                         "bench_memory_tracker", i));
  }
  for (auto _ : state) TrackedPair();
  uint32_t count = 0;
  ZorMemoryTrackerGetCount(count);
  state.counters["live"] = count;
  for (void* block : live) ZORFreeWithTracking(block);
  ZorDisableMemoryTracking();
}

void BM_TrackedPairTrackingOff(benchmark::State& state) {
  for (auto _ : state) TrackedPair();
}

BENCHMARK(BM_TrackedPairTrackingOn)->UseRealTime();
BENCHMARK(BM_TrackedPairTrackingOff)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  const std::vector<BenchRatio> ratios = {
      {"tracked pair, tracking on (100,000 live) vs off", "BM_TrackedPairTrackingOn/real_time",
       "BM_TrackedPairTrackingOff/real_time", "<= 1000 ns"},
  };
  return BenchRatioMain(argc, argv, ratios);
}
