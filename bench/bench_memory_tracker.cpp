// A tracked allocation and free (64 bytes) with tracking on and 100,000 live records,
// against the same pair with tracking off (target: 1 us a pair at most). The ratio
// (on / off) is printed after the table.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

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
    live.push_back(ZORMallocWithTracking(16 + i % 256, i % 3 ? "Bench/liveA" : "Bench/liveB", "bench_memory_tracker", i));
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

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration) m_nanoseconds[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void PrintRatio() const {
    const auto on = m_nanoseconds.find("BM_TrackedPairTrackingOn/real_time");
    const auto off = m_nanoseconds.find("BM_TrackedPairTrackingOff/real_time");
    if (on == m_nanoseconds.end() || off == m_nanoseconds.end() || off->second <= 0) return;
    std::printf("\nTracked alloc/free pair, tracking on (%d live records) vs off: %.1f ns / %.1f ns = %.2fx"
                " (target 1000 ns a pair)\n", kLiveRecords, on->second, off->second, on->second / off->second);
  }

 private:
  std::map<std::string, double> m_nanoseconds;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio();
  benchmark::Shutdown();
  return 0;
}
