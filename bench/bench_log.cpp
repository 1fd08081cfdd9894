// The log core against its peers: a call on a level nobody listens to against an empty
// function, and an 80-character message to one listener against snprintf alone.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>

#include "ZorLog.h"

namespace {

ZorLogChannel_t s_channel{"vell", "Bench"};

// Per-operation time of the last run of each peer, read by the benchmark measured against it.
double s_emptyFunctionNs = 0;
double s_snprintfNs = 0;

// Runs the loop, then records its time per operation and, when a peer time is given, the
// ratio to it as the counter "x_peer".
template <typename Body>
void Measure(benchmark::State& state, Body body, double* store, const double* peer) {
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) body();
  const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
                    static_cast<double>(state.iterations());
  if (store) *store = ns;
  if (peer && *peer > 0) state.counters["x_peer"] = ns / *peer;
  state.counters["ns_per_op"] = ns;
}

__attribute__((noinline, format(printf, 4, 5))) void EmptyFunction(ZorLogChannel_t&, ZOR::LogType, uint32_t,
                                                                   const char*, ...) {
  asm volatile("");
}

void NullListener(ZorLogChannel_t&, ZOR::LogType, uint32_t, const char* text) { benchmark::DoNotOptimize(text); }

// 80 characters once formatted.
constexpr const char* kFormat = "Resource %s loaded in %d ms from %s (%u bytes, %d retries)";
constexpr const char* kResource = "res:/graphics/effect/impact01.red";
constexpr const char* kSource = "cache:/remote";

void BM_EmptyFunction(benchmark::State& state) {
  int value = 0;
  Measure(state, [&] { EmptyFunction(s_channel, ZOR::LOGTYPE_INFO, 0, "value %d", ++value); }, &s_emptyFunctionNs,
          nullptr);
}

void BM_LogDisabledLevel(benchmark::State& state) {
  ZOR::UnregisterLogListener(NullListener);
  int value = 0;
  Measure(state, [&] { ZOR::LogFuncChannel(s_channel, ZOR::LOGTYPE_INFO, 0, "value %d", ++value); }, nullptr,
          &s_emptyFunctionNs);
}

void BM_SnprintfStackBuffer(benchmark::State& state) {
  int value = 0;
  Measure(
      state,
      [&] {
        char buffer[256];
        snprintf(buffer, sizeof buffer, kFormat, kResource, ++value, kSource, 65536u, 2);
        benchmark::DoNotOptimize(buffer);
      },
      &s_snprintfNs, nullptr);
}

void BM_LogToNullListener(benchmark::State& state) {
  ZOR::RegisterLogListener(NullListener, 0, true, 0);
  int value = 0;
  Measure(state, [&] { ZOR::LogFuncChannel(s_channel, ZOR::LOGTYPE_INFO, 0, kFormat, kResource, ++value, kSource, 65536u, 2); },
          nullptr, &s_snprintfNs);
  ZOR::UnregisterLogListener(NullListener);
}

// Each peer runs right before the benchmark measured against it.
BENCHMARK(BM_EmptyFunction);
BENCHMARK(BM_LogDisabledLevel);
BENCHMARK(BM_SnprintfStackBuffer);
BENCHMARK(BM_LogToNullListener);

}  // namespace

BENCHMARK_MAIN();
