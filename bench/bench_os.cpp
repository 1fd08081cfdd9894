// Cross-thread wake-up of the main loop's sleep against a bare eventfd and poll pair: another
// thread signals, and the time until the sleeping side returns is measured.
#include <Python.h>
#include <benchmark/benchmark.h>
#include <time.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <thread>

#include "BenchRatio.h"
#include "os/TaskletTimer.h"
#include "os/VellOS.h"
#include "VellClass.h"

namespace {

// A thread that runs the signal once each time it is asked.
class Waker {
 public:
  explicit Waker(std::function<void()> signal)
      : m_signal(std::move(signal)), m_thread([this] { Loop(); }) {}
  ~Waker() {
    m_stop = true;
    m_thread.join();
  }
  void Ask() { m_go.store(true, std::memory_order_release); }

 private:
  void Loop() {
    while (!m_stop.load(std::memory_order_relaxed)) {
      if (m_go.exchange(false, std::memory_order_acquire)) m_signal();
    }
  }

  std::function<void()> m_signal;
  std::atomic<bool> m_go{false};
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

void BM_EventfdPollWake(benchmark::State& state) {
  const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  Waker waker([fd] {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(fd, &one, sizeof one);
  });
  for (auto _ : state) {
    waker.Ask();
    pollfd entry = {fd, POLLIN, 0};
    poll(&entry, 1, 10000);
    uint64_t value;
    [[maybe_unused]] ssize_t n = read(fd, &value, sizeof value);
  }
  close(fd);
}

void BM_DoSleepWake(benchmark::State& state) {
  VellOS& os = VellOSInstance();
  os.sleeptime = 10000;
  // A forced I/O announcement: what the host's I/O threads do when work arrives.
  Waker waker([&os] { os.SleepWake().OnIoScheduled(true); });
  for (auto _ : state) {
    os.ResetSleepBudget();
    waker.Ask();
    os.DoSleep();
  }
}

// A context pair in the timer's simple mode: what every piece of frame work costs.
void BM_TimerContextPair(benchmark::State& state) {
  if (!Py_IsInitialized()) Py_InitializeEx(0);
  auto* timer = VellNew<RootRefLockWR<TaskletTimer>>();
  timer->Reset();
  for (auto _ : state) {
    PyObject* previous = timer->EnterContextByName("VeOS::Python", 0);
    timer->ReturnFromTasklet(previous);
    Py_DECREF(previous);
  }
  timer->Unlock();
}

void BM_TwoClockReads(benchmark::State& state) {
  for (auto _ : state) {
    timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    clock_gettime(CLOCK_MONOTONIC, &b);
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
  }
}

BENCHMARK(BM_TimerContextPair);
BENCHMARK(BM_TwoClockReads);
BENCHMARK(BM_EventfdPollWake)->UseRealTime();
BENCHMARK(BM_DoSleepWake)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  const std::vector<BenchRatio> ratios = {
      {"cross-thread wake until DoSleep returns vs eventfd/poll", "BM_DoSleepWake/real_time",
       "BM_EventfdPollWake/real_time", "<= 2.0x"},
      {"timer context pair (EnterContextByName + ReturnFromTasklet) vs two clock_gettime",
       "BM_TimerContextPair", "BM_TwoClockReads", "<= 3.0x"},
  };
  return BenchRatioMain(argc, argv, ratios, [&](const BenchRatioReporter& reporter) {
    const double ratio =
        reporter.Nanoseconds(ratios[0].ours) / reporter.Nanoseconds(ratios[0].peer);
    std::printf("  %s\n", ratio <= 2.0 ? "ok" : "MISSED");
  });
}
