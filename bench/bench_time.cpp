// ZorGetTimestamp against the clock it reads, on one thread and on four at once.
#include <benchmark/benchmark.h>
#include <time.h>

#include <cstdio>

#include "BenchRatio.h"
#include "ZorTime.h"

namespace {

void BM_ClockGettime(benchmark::State& state) {
  for (auto _ : state) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    benchmark::DoNotOptimize(now);
  }
}

void BM_ZorGetTimestamp(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ZorGetTimestamp());
}

// Each peer runs right before the benchmark measured against it; the four-thread pair shows
// the cost of the shared last value when every thread reads the clock at once.
BENCHMARK(BM_ClockGettime);
BENCHMARK(BM_ZorGetTimestamp);
BENCHMARK(BM_ClockGettime)->Threads(4);
BENCHMARK(BM_ZorGetTimestamp)->Threads(4);

}  // namespace

int main(int argc, char** argv) {
  return BenchRatioMain(argc, argv,
                        {
                            {"ZorGetTimestamp vs clock_gettime, 1 thread", "BM_ZorGetTimestamp",
                             "BM_ClockGettime", "<= 1.5x"},
                            {"ZorGetTimestamp vs clock_gettime, 4 threads",
                             "BM_ZorGetTimestamp/threads:4", "BM_ClockGettime/threads:4", nullptr},
                        });
}
