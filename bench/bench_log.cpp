// The log core against its peers: a call on a level nobody listens to against an empty
// function, and an 80-character message to one listener against snprintf alone.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "BenchRatio.h"
#include "ZorLog.h"

namespace {

ZorLogChannel_t s_channel{"vell", "Bench"};

__attribute__((noinline, format(printf, 4, 5))) void EmptyFunction(ZorLogChannel_t&, ZOR::LogType,
                                                                   uint32_t, const char*, ...) {
  asm volatile("");
}

void NullListener(ZorLogChannel_t&, ZOR::LogType, uint32_t, const char* text) {
  benchmark::DoNotOptimize(text);
}

// 80 characters once formatted (the duration is padded to five digits and kept below 65,536).
constexpr const char* kFormat = "Resource %s loaded in %5d ms from %s (%u bytes, %d retries)";
constexpr const char* kResource = "res:/fx/hit01.red";
constexpr const char* kSource = "disk";
constexpr int kDurationMask = 0xFFFF;

void BM_EmptyFunction(benchmark::State& state) {
  int value = 0;
  for (auto _ : state) EmptyFunction(s_channel, ZOR::LOGTYPE_INFO, 0, "value %d", ++value);
}

void BM_LogDisabledLevel(benchmark::State& state) {
  ZOR::UnregisterLogListener(NullListener);
  int value = 0;
  for (auto _ : state) ZOR::LogFuncChannel(s_channel, ZOR::LOGTYPE_INFO, 0, "value %d", ++value);
}

void BM_SnprintfStackBuffer(benchmark::State& state) {
  int value = 0;
  for (auto _ : state) {
    char buffer[256];
    snprintf(buffer, sizeof buffer, kFormat, kResource, ++value & kDurationMask, kSource, 65536u,
             2);
    benchmark::DoNotOptimize(buffer);
  }
  char sample[256];  // the length of the text both sides format
  state.counters["chars"] =
      snprintf(sample, sizeof sample, kFormat, kResource, kDurationMask, kSource, 65536u, 2);
}

void BM_LogToNullListener(benchmark::State& state) {
  ZOR::RegisterLogListener(NullListener, 0, true, 0);
  int value = 0;
  for (auto _ : state) {
    ZOR::LogFuncChannel(s_channel, ZOR::LOGTYPE_INFO, 0, kFormat, kResource,
                        ++value & kDurationMask, kSource, 65536u, 2);
  }
  ZOR::UnregisterLogListener(NullListener);
}

// Each peer runs right before the benchmark measured against it.
BENCHMARK(BM_EmptyFunction);
BENCHMARK(BM_LogDisabledLevel);
BENCHMARK(BM_SnprintfStackBuffer);
BENCHMARK(BM_LogToNullListener);

}  // namespace

int main(int argc, char** argv) {
  return BenchRatioMain(argc, argv,
                        {
                            {"disabled-level log call vs empty function", "BM_LogDisabledLevel",
                             "BM_EmptyFunction", "<= 3 ns"},
                            {"80-char message to a null listener vs snprintf",
                             "BM_LogToNullListener", "BM_SnprintfStackBuffer", "<= 1.5x"},
                        });
}
