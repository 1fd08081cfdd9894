// Diagnostics benchmarks, against the library as the engine loads it:
// - a tmTaskletZone pair with Telemetry absent, against a std::map find plus a vector push and
//   pop (target 1.5x, and 12 ns at most);
// - VellStatistics::Update over 2,000 entries with 20 accumulators and a capture running
//   (30 us at most), beside the core update alone;
// - MemoryTracker::Update with tracking off (20 us at most).
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "BenchRatio.h"
#include "diagnostics/MemoryTracker.h"
#include "diagnostics/PercentileAccumulator.h"
#include "diagnostics/TaskletZones.h"
#include "diagnostics/VellStatistics.h"
#include "ZorStatistics.h"

namespace {

constexpr int kEntries = 2000;
constexpr int kAccumulators = 20;

void BM_TaskletZonePair(benchmark::State& state) {
  for (auto _ : state) {
    tmTaskletZone zone(2, "bench zone");
    benchmark::ClobberMemory();
  }
}

// The peer: what a zone does at the least, a lookup of the tasklet's stack, a push and a pop.
void BM_MapFindPushPop(benchmark::State& state) {
  std::map<int64_t, std::vector<const char*>> stacks;
  for (int64_t id = 0; id < 8; ++id) stacks[id].reserve(32);
  int64_t id = 0;
  benchmark::DoNotOptimize(id);
  for (auto _ : state) {
    auto& stack = stacks.find(id)->second;
    stack.push_back("bench zone");
    benchmark::ClobberMemory();
    stack.pop_back();
  }
}

// Entries that exist for the whole run (the registry holds pointers to them).
std::vector<std::unique_ptr<ZorStaticStatisticsEntry>>& Entries() {
  static auto* s_entries = [] {
    auto* entries = new std::vector<std::unique_ptr<ZorStaticStatisticsEntry>>;
    for (int i = 0; i < kEntries; ++i) {
      const std::string name = "bench/entry" + std::to_string(i);
      entries->push_back(std::make_unique<ZorStaticStatisticsEntry>(
          name.c_str(), i % 2 == 0, static_cast<ZorStatisticsType_t>(i % 4), ""));
    }
    return entries;
  }();
  return *s_entries;
}

void BM_StatisticsUpdate(benchmark::State& state) {
  Entries();
  VellStatistics& statistics = *VellGetStatistics();
  std::vector<PercentileAccumulatorObject*> accumulators;
  for (int i = 0; i < kAccumulators; ++i) {
    PercentileAccumulatorObject* accumulator = VellNew<PercentileAccumulatorObject>();
    const std::string name = "bench/entry" + std::to_string(i * 97);
    statistics.m_accumulators[name] = {accumulator, VellStatistics::FindEntry(name.c_str())};
    accumulators.push_back(accumulator);
  }
  statistics.m_capturing = true;
  int64_t frames = 0;
  for (auto _ : state) {
    for (int i = 0; i < kEntries; i += 16) Entries()[i]->Inc();
    statistics.Update();
    // A capture grows every frame; keep it the size of a long session's start.
    if (++frames % 4096 == 0) {
      state.PauseTiming();
      statistics.FlushCapture();
      for (auto& [name, values] : statistics.m_capture) values.clear();
      for (PercentileAccumulatorObject* accumulator : accumulators) accumulator->Samples().Clear();
      state.ResumeTiming();
    }
  }
  statistics.m_capturing = false;
  statistics.FlushCapture();
  statistics.m_captureSlots.clear();
  statistics.m_capture.clear();
  for (auto& [name, record] : statistics.m_accumulators) record.accumulator->Unlock();
  statistics.m_accumulators.clear();
  state.counters["entries"] = static_cast<double>(ZorStatistics::GetEntryArray().size());
}

void BM_CoreStatisticsUpdate(benchmark::State& state) {
  Entries();
  for (auto _ : state) {
    for (int i = 0; i < kEntries; i += 16) Entries()[i]->Inc();
    ZorStatistics::Update();
  }
}

void BM_MemoryTrackerUpdate(benchmark::State& state) {
  for (auto _ : state) VeMemoryTracker->Update();
}

BENCHMARK(BM_TaskletZonePair)->UseRealTime();
BENCHMARK(BM_MapFindPushPop)->UseRealTime();
BENCHMARK(BM_StatisticsUpdate)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_CoreStatisticsUpdate)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_MemoryTrackerUpdate)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  const std::vector<BenchRatio> ratios = {
      {"tmTaskletZone pair vs map find + push + pop", "BM_TaskletZonePair/real_time",
       "BM_MapFindPushPop/real_time", "<= 1.5x"},
      {"tmTaskletZone pair, Telemetry absent", "BM_TaskletZonePair/real_time",
       "BM_MapFindPushPop/real_time", "<= 12 ns"},
      {"VellStatistics::Update (2,000, 20 accumulators, capture)", "BM_StatisticsUpdate/real_time",
       "BM_CoreStatisticsUpdate/real_time", "<= 30000 ns"},
      {"MemoryTracker::Update, tracking off", "BM_MemoryTrackerUpdate/real_time",
       "BM_MapFindPushPop/real_time", "<= 20000 ns"},
  };
  return BenchRatioMain(argc, argv, ratios);
}
