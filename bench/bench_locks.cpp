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

#include "BenchRatio.h"
#include "ZorMutex.h"
#include "ZorRWSpinlock.h"

namespace {

// Each benchmark takes and releases one lock around a tiny access to the same counter, so the
// difference within a pair of runs is the cost of the lock itself. The locks are globals because
// all threads of a run must meet on the same one. main then matches each run with its standard
// peer at the same thread count.
Zor::RWSpinlock g_spinlock;
std::shared_mutex g_sharedMutex;
ZorMutex g_zorMutex("BenchLocks", "g_zorMutex");
std::mutex g_stdMutex;
// Plain, not atomic: the two mutex benchmarks use different locks, but benchmarks run one after
// another, so a single lock guards it at a time.
int64_t g_guarded = 0;

void BM_RWSpinlockReadPair(benchmark::State& state) {
  for (auto _ : state) {
    g_spinlock.readLock();
    // Keeps the read inside the locked section; readers never change the value, so they can share
    // it.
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

// Wall-clock time is needed here, since CPU time would leave out threads sleeping on a lock.
BENCHMARK(BM_RWSpinlockReadPair)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_SharedMutexReadPair)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_ZorMutexLockUnlock)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_StdMutexLockUnlock)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // A null target prints "reported" with no verdict. The thread count comes last in a run name,
  // after real_time.
  return BenchRatioMain(argc, argv,
                        {
                            {"RW spin lock read pair vs std::shared_mutex, 1 thread",
                             "BM_RWSpinlockReadPair/real_time/threads:1",
                             "BM_SharedMutexReadPair/real_time/threads:1", nullptr},
                            {"RW spin lock read pair vs std::shared_mutex, 4 threads",
                             "BM_RWSpinlockReadPair/real_time/threads:4",
                             "BM_SharedMutexReadPair/real_time/threads:4", nullptr},
                            {"ZorMutex lock/unlock vs std::mutex, 1 thread",
                             "BM_ZorMutexLockUnlock/real_time/threads:1",
                             "BM_StdMutexLockUnlock/real_time/threads:1", nullptr},
                            {"ZorMutex lock/unlock vs std::mutex, 4 threads",
                             "BM_ZorMutexLockUnlock/real_time/threads:4",
                             "BM_StdMutexLockUnlock/real_time/threads:4", nullptr},
                        });
}
