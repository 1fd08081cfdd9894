// Background work against the plain forms it replaces, in the same run: empty calls from Add
// to their run on 1, 4 and 24 workers against a mutex + condition variable + deque pool; the
// per-frame drain of 100,000 no-op calls against a loop over a deque of std::function; thread
// statuses reported from 24 threads against a thread_local atomic store; cache lookups against
// an unordered_map of wide strings.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "BenchRatio.h"
#include "IVellClasses.h"
#include "IVellResMan.h"
#include "VellClass.h"
#include "python/VellModuleRegistry.h"
#include "resources/MotherLode.h"
#include "resources/VellCallbackMan.h"
#include "resources/VellResMan.h"
#include "resources/VellThreadMonitor.h"

namespace {

// Each benchmark of a library class has a plain peer that does the same number of operations with
// the same arguments, and main pairs the two by name for BenchRatioMain. The two thread pools
// share one counter: the benchmark thread zeroes it, queues a batch and spins until the workers
// have counted every call. The two queue drains are filled with the clock paused, so only the
// draining is timed. The two lookups walk the same keys in the same order.
constexpr int kBatch = 10000;

void RegisterOnce() {
  // The static's initialiser runs once per process, however many benchmarks call this and however
  // often the library reruns them. The comma expression discards the result of RegisterClasses and
  // yields true.
  static const bool s_registered =
      (VeClasses->RegisterClasses(VellModuleClassRegistrations()), true);
  (void)s_registered;
}

std::atomic<int> s_done{0};
// Relaxed order is enough because only the number of calls matters; no other data is handed over
// through s_done.
void Count(void*) {
  s_done.fetch_add(1, std::memory_order_relaxed);
}

void BM_CallbackManAddToRun(benchmark::State& state) {
  RegisterOnce();
  auto* manager = VellNew<RootRefLockWR<VellCallbackMan>>();
  manager->SetThreadCount(static_cast<uint32_t>(state.range(0)));
  manager->Start();
  for (auto _ : state) {
    // Resetting here is race-free because the previous iteration ended only after all kBatch calls
    // had counted themselves.
    s_done.store(0);
    for (int i = 0; i < kBatch; ++i) manager->Add(&Count, nullptr, 0, nullptr);
    while (s_done.load(std::memory_order_relaxed) != kBatch) std::this_thread::yield();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  manager->Stop();
  manager->Unlock();
}
// Real time is needed because the calls run on the manager's threads, whose work the CPU time of
// the benchmark thread would not include.
BENCHMARK(BM_CallbackManAddToRun)->Arg(1)->Arg(4)->Arg(24)->UseRealTime();

// The peer: the textbook pool.
class Pool {
 public:
  explicit Pool(int threads) {
    // Threads start in the body, when all members are initialised, including m_stop, which is
    // declared after m_threads. Started from the initialiser list, a worker could read m_stop too
    // early.
    for (int i = 0; i < threads; ++i) m_threads.emplace_back([this] { Loop(); });
  }
  ~Pool() {
    {
      // Setting m_stop under the mutex closes the gap between a worker's test of the predicate and
      // its sleep; otherwise the notification could fall in between and join would wait forever.
      std::lock_guard lock(m_mutex);
      m_stop = true;
    }
    m_condition.notify_all();
    for (std::thread& t : m_threads) t.join();
  }
  void Add(void (*call)(void*), void* context) {
    {
      std::lock_guard lock(m_mutex);
      m_queue.push_back({call, context});
    }
    // The lock is already released here, so the woken worker does not immediately block on it.
    m_condition.notify_one();
  }

 private:
  void Loop() {
    std::unique_lock lock(m_mutex);
    for (;;) {
      m_condition.wait(lock, [&] { return m_stop || !m_queue.empty(); });
      // Stopping wins over queued work, so calls still in the queue are dropped. The benchmark
      // loses none, as it waits for the full count before the pool is destroyed.
      if (m_stop) return;
      // This copies the pair, so both values stay valid after pop_front.
      auto [call, context] = m_queue.front();
      m_queue.pop_front();
      // The call runs unlocked so that other workers and Add can proceed; the lock is retaken
      // because wait needs it held.
      lock.unlock();
      call(context);
      lock.lock();
    }
  }
  std::mutex m_mutex;
  std::condition_variable m_condition;
  std::deque<std::pair<void (*)(void*), void*>> m_queue;
  std::vector<std::thread> m_threads;
  bool m_stop = false;
};

void BM_PoolAddToRun(benchmark::State& state) {
  Pool pool(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    s_done.store(0);
    for (int i = 0; i < kBatch; ++i) pool.Add(&Count, nullptr);
    while (s_done.load(std::memory_order_relaxed) != kBatch) std::this_thread::yield();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_PoolAddToRun)->Arg(1)->Arg(4)->Arg(24)->UseRealTime();

constexpr int kFrameCalls = 100000;
void Nothing(void*) {}

void BM_ResManUpdate(benchmark::State& state) {
  RegisterOnce();
  auto* resMan = VellNew<RootRefLockWR<VellResMan>>();
  resMan->Initialize();
  // A single Update has to empty the queue, or leftovers would be added to the next iteration's
  // 100,000 calls.
  resMan->mainThreadTimeSlice = 1e9f;  // the whole queue in one frame
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < kFrameCalls; ++i)
      resMan->AddToQueue(VELL_QUEUE_MAIN_THREAD, &Nothing, nullptr, 0, nullptr);
    state.ResumeTiming();
    resMan->Update();
  }
  state.SetItemsProcessed(state.iterations() * kFrameCalls);
  resMan->Unlock();
}
BENCHMARK(BM_ResManUpdate)->UseRealTime();

void BM_FunctionDequeLoop(benchmark::State& state) {
  std::deque<std::function<void()>> queue;
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < kFrameCalls; ++i) queue.emplace_back([] { Nothing(nullptr); });
    state.ResumeTiming();
    while (!queue.empty()) {
      std::function<void()> call = std::move(queue.front());
      queue.pop_front();
      call();
    }
  }
  state.SetItemsProcessed(state.iterations() * kFrameCalls);
}
BENCHMARK(BM_FunctionDequeLoop)->UseRealTime();

void BM_SetStatus(benchmark::State& state) {
  VellThreadMonitor& monitor = VellThreadMonitorSingleton();
  int32_t status = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(monitor.SetStatus(status));
    // Cycles through 0, 1, 2, 3 and back to 0, so each report differs from the thread's previous
    // one.
    status = (status + 1) & 3;
  }
}
BENCHMARK(BM_SetStatus)->Threads(24)->UseRealTime();

thread_local std::atomic<int32_t> t_status{0};
void BM_ThreadLocalStore(benchmark::State& state) {
  int32_t status = 0;
  for (auto _ : state) {
    t_status.store(status);
    // Makes the compiler treat the store as observed, so it cannot be merged with later ones.
    benchmark::ClobberMemory();
    status = (status + 1) & 3;
  }
}
BENCHMARK(BM_ThreadLocalStore)->Threads(24)->UseRealTime();

// Native lookups of live keys among 10,000, against the plain map of wide strings.
constexpr int kKeys = 10000;

std::vector<std::wstring> CacheKeys() {
  std::vector<std::wstring> keys;
  for (int i = 0; i < kKeys; ++i) keys.push_back(L"res:/dir/object" + std::to_wstring(i) + L".red");
  return keys;
}

void BM_MotherLodeLookup(benchmark::State& state) {
  RegisterOnce();
  RootNoLock<MotherLode> cache;
  cache.Start();
  const std::vector<std::wstring> keys = CacheKeys();
  std::vector<IRoot*> objects;
  for (const std::wstring& key : keys) {
    void* object = nullptr;
    VeClasses->CreateInstance(Ve::Clsid("vell", "MemStream"), IRoot::IID(), &object);
    // The reference from CreateInstance is kept until after the loop, so each key's object stays
    // alive while it is looked up.
    objects.push_back(static_cast<IRoot*>(object));
    cache.Insert(key, objects.back(), true, nullptr, 1);
  }
  size_t next = 0;
  for (auto _ : state) {
    void* out = nullptr;
    cache.Lookup(keys[next], IRoot::IID(), &out, 0);
    // Every lookup's reference is given back inside the timed loop, so its release is part of the
    // measured cost; the map peer has no such step.
    static_cast<IRoot*>(out)->Unlock();
    // 7919 shares no factor with 10,000, so the walk 0, 7919, 5838, 3757 and so on visits every
    // key once before repeating, without running through neighbours.
    next = (next + 7919) % kKeys;
  }
  cache.Clear();
  for (IRoot* object : objects) object->Unlock();
}
BENCHMARK(BM_MotherLodeLookup);

void BM_WideStringMapLookup(benchmark::State& state) {
  const std::vector<std::wstring> keys = CacheKeys();
  std::unordered_map<std::wstring, IRoot*> map;
  for (const std::wstring& key : keys) map.emplace(key, nullptr);
  size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(map.find(keys[next]));
    next = (next + 7919) % kKeys;
  }
}
BENCHMARK(BM_WideStringMapLookup);

}  // namespace

int main(int argc, char** argv) {
  // These names must match the registered ones exactly: function, then the Arg value, then
  // real_time where UseRealTime is set, then the thread count. Changing a registration means
  // changing its string here.
  return BenchRatioMain(
      argc, argv,
      {{"Add -> run, 1 worker, vs mutex+cv+deque pool", "BM_CallbackManAddToRun/1/real_time",
        "BM_PoolAddToRun/1/real_time", "<= 1.5x"},
       {"Add -> run, 4 workers, vs mutex+cv+deque pool", "BM_CallbackManAddToRun/4/real_time",
        "BM_PoolAddToRun/4/real_time", "<= 1.5x"},
       {"Add -> run, 24 workers, vs mutex+cv+deque pool", "BM_CallbackManAddToRun/24/real_time",
        "BM_PoolAddToRun/24/real_time", "<= 1.5x"},
       {"Update over 100,000 no-op calls vs deque<function> loop", "BM_ResManUpdate/real_time",
        "BM_FunctionDequeLoop/real_time", "<= 2x"},
       {"SetStatus from 24 threads vs thread_local atomic store",
        "BM_SetStatus/real_time/threads:24", "BM_ThreadLocalStore/real_time/threads:24", "<= 2x"},
       {"MotherLode lookup among 10,000 vs unordered_map<wstring>", "BM_MotherLodeLookup",
        "BM_WideStringMapLookup", "<= 2x"}});
}
