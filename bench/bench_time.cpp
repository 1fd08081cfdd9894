// ZorGetTimestamp against the clock it reads.
#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>

#include "ZorTime.h"

namespace {

double s_clockGettimeNs = 0;

// Runs the loop, then records its time per operation and, when a peer time is given, the
// ratio to it as the counter "x_peer".
template <typename Body>
void Measure(benchmark::State& state, Body body, double* store, const double* peer) {
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) body();
  const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
                    static_cast<double>(state.iterations());
  if (store && state.thread_index() == 0) *store = ns;
  if (peer && *peer > 0) state.counters["x_peer"] = ns / *peer;
  state.counters["ns_per_op"] = ns;
}

void BM_ClockGettime(benchmark::State& state) {
  Measure(
      state,
      [] {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        benchmark::DoNotOptimize(now);
      },
      &s_clockGettimeNs, nullptr);
}

void BM_ZorGetTimestamp(benchmark::State& state) {
  Measure(state, [] { benchmark::DoNotOptimize(ZorGetTimestamp()); }, nullptr, &s_clockGettimeNs);
}

// Each peer runs right before the benchmark measured against it; the threaded pair shows the
// cost of the shared last value under contention.
BENCHMARK(BM_ClockGettime);
BENCHMARK(BM_ZorGetTimestamp);
BENCHMARK(BM_ClockGettime)->Threads(4);
BENCHMARK(BM_ZorGetTimestamp)->Threads(4);

}  // namespace

BENCHMARK_MAIN();
