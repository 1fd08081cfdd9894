// The allocator against its peers: the plain pair against malloc/free, and the tracked pair
// (tracking and Telemetry off) against the plain pair, on 1 and 8 threads. Ratios are printed
// after the runs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "ZORMemory.h"

namespace {

constexpr size_t kSize = 64;

void BM_MallocFree(benchmark::State& state) {
  for (auto _ : state) {
    void* p = std::malloc(kSize);
    benchmark::DoNotOptimize(p);
    std::free(p);
  }
}

void BM_ZORMallocFree(benchmark::State& state) {
  for (auto _ : state) {
    void* p = ZORMalloc(kSize);
    benchmark::DoNotOptimize(p);
    ZORFree(p);
  }
}

void BM_ZORTrackedMallocFree(benchmark::State& state) {
  for (auto _ : state) {
    void* p = ZORMallocWithTracking(kSize, "Bench/block", "bench_memory", __LINE__);
    benchmark::DoNotOptimize(p);
    ZORFreeWithTracking(p);
  }
}

BENCHMARK(BM_MallocFree)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_ZORMallocFree)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_ZORTrackedMallocFree)->ThreadRange(1, 8)->UseRealTime();

// Keeps each benchmark's median time per iteration over its repetitions (the best single run
// without repetitions), so the ratios printed at the end compare like with like on a machine
// that other work shares.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (median || (run.run_type == Run::RT_Iteration && run.iterations > 0)) {
        auto [it, inserted] = m_nanoseconds.emplace(run.run_name.str(), run.GetAdjustedRealTime());
        if (!inserted) it->second = median ? run.GetAdjustedRealTime() : std::min(it->second, run.GetAdjustedRealTime());
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void PrintRatio(const char* label, const std::string& measured, const std::string& peer, int threads) {
    const std::string suffix = "/real_time/threads:" + std::to_string(threads);
    auto a = m_nanoseconds.find(measured + suffix), b = m_nanoseconds.find(peer + suffix);
    if (a == m_nanoseconds.end() || b == m_nanoseconds.end() || b->second <= 0) return;
    std::printf("%-44s %d thread%s: %6.2f ns vs %6.2f ns  ratio %.2fx\n", label, threads, threads == 1 ? " " : "s",
                a->second, b->second, a->second / b->second);
  }

 private:
  std::map<std::string, double> m_nanoseconds;
};

}  // namespace

int main(int argc, char** argv) {
  // Repeated and interleaved unless the caller chose otherwise: peers then see the same load.
  std::vector<char*> arguments(argv, argv + argc);
  static char repetitions[] = "--benchmark_repetitions=5";
  static char interleaving[] = "--benchmark_enable_random_interleaving=true";
  static char aggregatesOnly[] = "--benchmark_report_aggregates_only=true";
  if (argc == 1) arguments.insert(arguments.end(), {repetitions, interleaving, aggregatesOnly});
  int count = static_cast<int>(arguments.size());
  benchmark::Initialize(&count, arguments.data());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n");
  for (int threads : {1, 2, 4, 8}) {
    reporter.PrintRatio("ZORMalloc/ZORFree vs malloc/free", "BM_ZORMallocFree", "BM_MallocFree", threads);
  }
  for (int threads : {1, 2, 4, 8}) {
    reporter.PrintRatio("tracked (tracking off) vs plain ZORMalloc", "BM_ZORTrackedMallocFree", "BM_ZORMallocFree",
                        threads);
  }
  benchmark::Shutdown();
  return 0;
}
