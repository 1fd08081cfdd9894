// The bounded run: a budget in interpreter ticks derived from a wall-clock share of the frame
// through a tick rate measured run by run.
#include "os/VellWatchdogRunner.h"

#include <algorithm>

#include "PyCpp.h"
#include "PyStacklessHost.h"
#include "ZorLog.h"
#include "ZorTime.h"
#include "os/VellLogChannels.h"

namespace {

// Runs the runnable tasklets for a bounded number of interpreter ticks and learns from each
// successful run how many ticks fit into a second. A time goes through BudgetFor to RunWatchdog,
// whose measured ticks and seconds reach RecordRun, which corrects the rate for the next
// BudgetFor. That rate is shared by all runners, while the load figures belong to each one.
// ScopedBlockTrap stands apart and sets the current tasklet's block trap for a scope.
double s_tickRate = 0.0;

double StampPeriod() {
  static const double s_period = 1.0 / static_cast<double>(ZorGetTimestampFrequency());
  return s_period;
}

}  // namespace

double WatchdogRunner::TickRate() {
  return s_tickRate;
}

void WatchdogRunner::SetTickRate(double rate) {
  s_tickRate = rate;
}

// Until a rate is known the budget is 1000 ticks, whatever the time. At 2,000,000 ticks per
// second, 0.005 s gives 10,000.
int32_t WatchdogRunner::BudgetFor(double seconds) {
  // Clamped in floating point before the conversion: any rate or time gives a valid budget.
  double budget = s_tickRate != 0.0 ? s_tickRate * seconds : 1000.0;
  // The negated comparison also catches NaN, which would pass through a plain "less than" test.
  if (!(budget > 100.0)) budget = 100.0;
  if (budget >= 10'000'000.0) budget = 10'000'000.0;
  return static_cast<int32_t>(budget);
}

bool WatchdogRunner::RunWatchdogScaled(double seconds) {
  return RunWatchdog(BudgetFor(seconds));
}

bool WatchdogRunner::RunWatchdog(int32_t budget) {
  const int64_t t0 = PySys_GetTickCount();
  // Less one, because the run count includes the current tasklet.
  runnableBefore = PyStackless_GetRunCount() - 1;
  const uint64_t s0 = ZorGetTimestamp();
  PyCpp::Ref result = PyCpp::Ref::Steal(PyStackless_RunWatchdogEx(
      budget, PY_WATCHDOG_SOFT | PY_WATCHDOG_IGNORE_NESTING | PY_WATCHDOG_TOTALTIMEOUT));
  const uint64_t s1 = ZorGetTimestamp();
  const int64_t t1 = PySys_GetTickCount();
  runnableAfter = PyStackless_GetRunCount() - 1;
  if (!result) return false;
  if (PyTasklet_Check(result.get())) {
    ZOR::LogFuncChannel(VellMainChannel(), ZOR::LOGTYPE_WARN, 0,
                        "RunWatchdog returned a tasklet - rescheduling it");
    // An interrupted tasklet comes back outside the run queue and would not continue without this.
    PyTasklet_Insert(result.get());
  } else if (result.get() != Py_None) {
    ZOR::LogFunc(ZOR::LOGTYPE_WARN, 0, "RunWatchdog returned an unexpected value");
  }
  // The signed difference turns a timestamp that ran backwards into a negative time, which
  // RecordRun drops.
  const double elapsed = static_cast<double>(static_cast<int64_t>(s1 - s0)) * StampPeriod();
  RecordRun(t1 - t0, elapsed, budget);
  return true;
}

void WatchdogRunner::RecordRun(int64_t ticks, double elapsed, int32_t budget) {
  if (elapsed < 0.0) return;
  lastRunTime = static_cast<float>(elapsed);
  if (ticks > 0 && (minimumRunTicks == 0 || minimumRunTicks > ticks))
    minimumRunTicks = static_cast<int32_t>(ticks);
  // Half the shortest run so far is added: 1000 ticks with a minimum of 40 count as 1020, for the
  // rate and the overrun alike.
  ticks += minimumRunTicks / 2;
  // An elapsed time of 0 gives no rate sample: it would divide by zero.
  if ((ticks > 500 || (s_tickRate == 0.0 && ticks > 0)) && elapsed > 0.0) {
    const double sample = static_cast<double>(ticks) / elapsed;
    // The first sample is taken whole, later ones weigh 1%: a rate of 1,000,000 and a sample of
    // 2,000,000 give 1,010,000.
    s_tickRate = s_tickRate == 0.0 ? sample : 0.99 * s_tickRate + 0.01 * sample;
  }
  // Runs within the budget leave the average as it is, so it describes overruns only.
  if (ticks > budget)
    overrunAverage =
        static_cast<int32_t>(static_cast<double>(ticks - budget) * 0.01 + overrunAverage * 0.99);
}

void WatchdogRunner::GetLoadFigures(int32_t* before, int32_t* after, float* last,
                                    float* maximum) const {
  if (before) *before = runnableBefore;
  if (after) *after = runnableAfter;
  if (last) *last = lastRunTime;
  if (maximum) *maximum = maximumRunTime;
}

ScopedBlockTrap::ScopedBlockTrap() : m_tasklet(PyStackless_GetCurrent()) {
  if (m_tasklet) {
    m_saved = PyTasklet_GetBlockTrap(m_tasklet);
    PyTasklet_SetBlockTrap(m_tasklet, 1);
  }
}

ScopedBlockTrap::~ScopedBlockTrap() {
  if (m_tasklet) {
    PyTasklet_SetBlockTrap(m_tasklet, m_saved);
    Py_DECREF(m_tasklet);
  }
}

ScopedBlockTrap& ScopedBlockTrap::operator=(const ScopedBlockTrap& other) {
  if (this != &other) {
    // Taken before the release, so the count cannot drop to zero when both objects hold the same
    // tasklet.
    Py_XINCREF(other.m_tasklet);
    Py_XDECREF(m_tasklet);
    m_tasklet = other.m_tasklet;
    m_saved = other.m_saved;
  }
  return *this;
}
