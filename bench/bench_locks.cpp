// Lock costs against their standard peers: the RW spin lock's read pair against
// std::shared_mutex, and ZorMutex lock/unlock against std::mutex, each on 1 and 4 threads.
// Ratios (ours / peer, lower is better) are printed after the table.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "ZorMutex.h"
#include "ZorRWSpinlock.h"

namespace {

Zor::RWSpinlock g_spinlock;
std::shared_mutex g_sharedMutex;
ZorMutex g_zorMutex("BenchLocks", "g_zorMutex");
std::mutex g_stdMutex;
int64_t g_guarded = 0;

void BM_RWSpinlockReadPair(benchmark::State& state) {
  for (auto _ : state) {
    g_spinlock.readLock();
    benchmark::DoNotOptimize(g_guarded);
    g_spinlock.unlock();
  }
}

void BM_SharedMutexReadPair(benchmark::State& state) {
  for (auto _ : state) {
    g_sharedMutex.lock_shared();
    benchmark::DoNotOptimize(g_guarded);
    g_sharedMutex.unlock_shared();
  }
}

void BM_ZorMutexLockUnlock(benchmark::State& state) {
  for (auto _ : state) {
    g_zorMutex.Lock();
    benchmark::DoNotOptimize(++g_guarded);
    g_zorMutex.Unlock();
  }
}

void BM_StdMutexLockUnlock(benchmark::State& state) {
  for (auto _ : state) {
    g_stdMutex.lock();
    benchmark::DoNotOptimize(++g_guarded);
    g_stdMutex.unlock();
  }
}

BENCHMARK(BM_RWSpinlockReadPair)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_SharedMutexReadPair)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_ZorMutexLockUnlock)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_StdMutexLockUnlock)->Threads(1)->Threads(4)->UseRealTime();

// Benchmark pairs whose ratio is printed: ours first, then the peer.
const std::pair<const char*, const char*> kPairs[] = {
    {"BM_RWSpinlockReadPair", "BM_SharedMutexReadPair"},
    {"BM_ZorMutexLockUnlock", "BM_StdMutexLockUnlock"},
};

// The console table as usual, plus the time of every run kept by name.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration) m_nanoseconds[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void PrintRatios() const {
    std::printf("\nRatios (ours / peer, real time per operation):\n");
    for (const auto& [ours, peer] : kPairs) {
      for (const char* threads : {"/real_time/threads:1", "/real_time/threads:4"}) {
        const auto a = m_nanoseconds.find(std::string(ours) + threads);
        const auto b = m_nanoseconds.find(std::string(peer) + threads);
        if (a == m_nanoseconds.end() || b == m_nanoseconds.end() || b->second <= 0) continue;
        std::printf("  %-24s vs %-24s %-22s %7.2f ns / %7.2f ns = %.2fx\n", ours, peer, threads + 11, a->second,
                    b->second, a->second / b->second);
      }
    }
  }

 private:
  std::map<std::string, double> m_nanoseconds;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
