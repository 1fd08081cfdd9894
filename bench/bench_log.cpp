// The log core against its peers: a call on a level nobody listens to against an empty
// function, and an 80-character message to one listener against snprintf alone.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>

#include "ZorLog.h"

namespace {

ZorLogChannel_t s_channel{"vell", "Bench"};

// Best time per operation of every benchmark over all its runs (the least disturbed one on
// a shared machine); the ratios compare these.
std::map<std::string, double> s_bestNs;

// Runs the loop, keeps the best time per operation under the name, and shows the ratio to
// the peer's best so far as the counter "x_peer".
template <typename Body>
void Measure(benchmark::State& state, const char* name, const char* peer, Body body) {
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) body();
  const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
                    static_cast<double>(state.iterations());
  double& best = s_bestNs[name];
  if (best == 0 || ns < best) best = ns;
  if (peer && s_bestNs[peer] > 0) state.counters["x_peer"] = ns / s_bestNs[peer];
}

void PrintRatio(const char* what, const char* ours, const char* peer, const char* target) {
  const double a = s_bestNs[ours];
  const double b = s_bestNs[peer];
  if (a > 0 && b > 0) std::printf("%-48s %8.2f ns vs %8.2f ns = %.2fx  (%s)\n", what, a, b, a / b, target);
}

__attribute__((noinline, format(printf, 4, 5))) void EmptyFunction(ZorLogChannel_t&, ZOR::LogType, uint32_t,
                                                                   const char*, ...) {
  asm volatile("");
}

void NullListener(ZorLogChannel_t&, ZOR::LogType, uint32_t, const char* text) { benchmark::DoNotOptimize(text); }

// 80 characters once formatted (the duration is padded to five digits and kept below 65,536).
constexpr const char* kFormat = "Resource %s loaded in %5d ms from %s (%u bytes, %d retries)";
constexpr const char* kResource = "res:/fx/hit01.red";
constexpr const char* kSource = "disk";
constexpr int kDurationMask = 0xFFFF;

void BM_EmptyFunction(benchmark::State& state) {
  int value = 0;
  Measure(state, "empty", nullptr, [&] { EmptyFunction(s_channel, ZOR::LOGTYPE_INFO, 0, "value %d", ++value); });
}

void BM_LogDisabledLevel(benchmark::State& state) {
  ZOR::UnregisterLogListener(NullListener);
  int value = 0;
  Measure(state, "disabled", "empty", [&] { ZOR::LogFuncChannel(s_channel, ZOR::LOGTYPE_INFO, 0, "value %d", ++value); });
}

void BM_SnprintfStackBuffer(benchmark::State& state) {
  int value = 0;
  Measure(state, "snprintf", nullptr, [&] {
    char buffer[256];
    snprintf(buffer, sizeof buffer, kFormat, kResource, ++value & kDurationMask, kSource, 65536u, 2);
    benchmark::DoNotOptimize(buffer);
  });
  char sample[256];  // the length of the text both sides format
  state.counters["chars"] = snprintf(sample, sizeof sample, kFormat, kResource, kDurationMask, kSource, 65536u, 2);
}

void BM_LogToNullListener(benchmark::State& state) {
  ZOR::RegisterLogListener(NullListener, 0, true, 0);
  int value = 0;
  Measure(state, "listener", "snprintf", [&] {
    ZOR::LogFuncChannel(s_channel, ZOR::LOGTYPE_INFO, 0, kFormat, kResource, ++value & kDurationMask, kSource, 65536u, 2);
  });
  ZOR::UnregisterLogListener(NullListener);
}

// Each peer runs right before the benchmark measured against it.
BENCHMARK(BM_EmptyFunction);
BENCHMARK(BM_LogDisabledLevel);
BENCHMARK(BM_SnprintfStackBuffer);
BENCHMARK(BM_LogToNullListener);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  std::printf("\nBest time per operation, ours vs peer:\n");
  PrintRatio("disabled-level log call vs empty function", "disabled", "empty", "target <= 3 ns");
  PrintRatio("80-char message to a null listener vs snprintf", "listener", "snprintf", "target <= 1.5x");
  benchmark::Shutdown();
  return 0;
}
