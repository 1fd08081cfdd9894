// ZorGetTimestamp against the clock it reads, on one thread and on four at once.
#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>

#include "ZorTime.h"

namespace {

// Best time per operation of every benchmark over all its runs and threads (the least
// disturbed one on a shared machine); the ratios compare these.
std::mutex s_bestMutex;
std::map<std::string, double> s_bestNs;

// Runs the loop, keeps the best time per operation under the name (with the thread count),
// and shows the ratio to the peer's best so far as the counter "x_peer".
template <typename Body>
void Measure(benchmark::State& state, const char* name, const char* peer, Body body) {
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) body();
  const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
                    static_cast<double>(state.iterations());
  char key[64];
  char peerKey[64];
  snprintf(key, sizeof key, "%s/%d", name, state.threads());
  snprintf(peerKey, sizeof peerKey, "%s/%d", peer ? peer : "", state.threads());
  std::lock_guard<std::mutex> lock(s_bestMutex);
  double& best = s_bestNs[key];
  if (best == 0 || ns < best) best = ns;
  const double peerBest = peer ? s_bestNs[peerKey] : 0;
  if (peerBest > 0) state.counters["x_peer"] = benchmark::Counter(ns / peerBest, benchmark::Counter::kAvgThreads);
}

void PrintRatio(const char* what, const char* ours, const char* peer, const char* target) {
  const double a = s_bestNs[ours];
  const double b = s_bestNs[peer];
  if (a > 0 && b > 0) std::printf("%-44s %8.2f ns vs %8.2f ns = %.2fx  (%s)\n", what, a, b, a / b, target);
}

void BM_ClockGettime(benchmark::State& state) {
  Measure(state, "clock_gettime", nullptr, [] {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    benchmark::DoNotOptimize(now);
  });
}

void BM_ZorGetTimestamp(benchmark::State& state) {
  Measure(state, "ZorGetTimestamp", "clock_gettime", [] { benchmark::DoNotOptimize(ZorGetTimestamp()); });
}

// Each peer runs right before the benchmark measured against it; the four-thread pair shows
// the cost of the shared last value when every thread reads the clock at once.
BENCHMARK(BM_ClockGettime);
BENCHMARK(BM_ZorGetTimestamp);
BENCHMARK(BM_ClockGettime)->Threads(4);
BENCHMARK(BM_ZorGetTimestamp)->Threads(4);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  std::printf("\nBest time per operation (per thread), ours vs peer:\n");
  PrintRatio("ZorGetTimestamp vs clock_gettime, 1 thread", "ZorGetTimestamp/1", "clock_gettime/1", "target <= 1.5x");
  PrintRatio("ZorGetTimestamp vs clock_gettime, 4 threads", "ZorGetTimestamp/4", "clock_gettime/4", "reported");
  benchmark::Shutdown();
  return 0;
}
