// Statistics costs against their peers: Inc on one entry against a bare
// std::atomic<uint32_t>::fetch_add on 1 and 8 threads (target 1.3x at most), and
// ZorStatistics::Update over 2,000 entries against a plain copy of 2,000 atomic counters
// (target 20 us at most). Ratios (ours / peer) are printed after the table.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "BenchRatio.h"
#include "ZorStatistics.h"

namespace {

constexpr int kUpdateEntries = 2000;

ZorStaticStatisticsEntry g_entry("Bench/inc", false, ZorStatisticsType_t::counterHigh, "");
alignas(64) std::atomic<uint32_t> g_counter{0};

void BM_EntryInc(benchmark::State& state) {
  for (auto _ : state) g_entry.Inc();
}

void BM_AtomicFetchAdd(benchmark::State& state) {
  for (auto _ : state) g_counter.fetch_add(1);
}

BENCHMARK(BM_EntryInc)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_AtomicFetchAdd)->Threads(1)->Threads(8)->UseRealTime();

void BM_StatisticsUpdate(benchmark::State& state) {
  std::vector<std::unique_ptr<ZorStaticStatisticsEntry>> entries;
  for (int i = 0; i < kUpdateEntries; ++i) {
    std::string name = "Bench/update/" + std::to_string(i);
    entries.push_back(std::make_unique<ZorStaticStatisticsEntry>(
        name.c_str(), i % 2 == 0, static_cast<ZorStatisticsType_t>(i % 4), ""));
  }
  for (auto _ : state) {
    for (int i = 0; i < kUpdateEntries; i += 16) entries[i]->Inc();
    ZorStatistics::Update();
  }
  state.counters["entries"] = static_cast<double>(ZorStatistics::GetEntryArray().size());
}

// The peer: captured = current (reset for every other one) over the same number of counters.
void BM_CopyCounters(benchmark::State& state) {
  struct Counter {
    std::atomic<uint32_t> captured{0};
    std::atomic<uint32_t> current{0};
  };
  std::vector<Counter> counters(kUpdateEntries);
  for (auto _ : state) {
    for (int i = 0; i < kUpdateEntries; i += 16) counters[i].current.fetch_add(1);
    for (int i = 0; i < kUpdateEntries; ++i) {
      Counter& c = counters[i];
      c.captured.store(i % 2 == 0 ? c.current.exchange(0) : c.current.load(),
                       std::memory_order_relaxed);
    }
  }
}

BENCHMARK(BM_StatisticsUpdate)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_CopyCounters)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  const std::vector<BenchRatio> ratios = {
      {"Inc vs std::atomic fetch_add, 1 thread", "BM_EntryInc/real_time/threads:1",
       "BM_AtomicFetchAdd/real_time/threads:1", "<= 1.3x"},
      {"Inc vs std::atomic fetch_add, 8 threads", "BM_EntryInc/real_time/threads:8",
       "BM_AtomicFetchAdd/real_time/threads:8", "<= 1.3x"},
      {"ZorStatistics::Update (2,000 entries) vs copying the counters",
       "BM_StatisticsUpdate/real_time", "BM_CopyCounters/real_time", "<= 20000 ns"},
  };
  return BenchRatioMain(argc, argv, ratios);
}
