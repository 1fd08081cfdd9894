// The frame's clocks: the actual time with its offset to UTC, setting the time, the frame
// sample and the per-frame time values.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>

#include "IVellPyOS.h"
#include "PyCpp.h"
#include "ZorStatisticsEntry.h"
#include "diagnostics/TaskletZones.h"
#include "os/VellOS.h"

namespace {

// Keeps the time that frames and scripts see. ComputeTimeValues reads the actual time, takes a
// sample from the Python frame clock if there is one, works in any pending sync adjustment, then
// stores the wallclock time, advances sim time and returns the frame's delta. The actual time is
// the clock plus an offset; the lock guards that pair, which SetTime and the sync adjustment
// change. The entries below publish the three deltas as statistics.
struct DeltaTEntries {
  ZorStaticStatisticsEntry actual{"Vell/actualDeltaT", true, ZorStatisticsType_t::counterHigh,
                                  "Actual Delta-Time value"};
  ZorStaticStatisticsEntry smoothed{"Vell/smoothedDeltaT", true, ZorStatisticsType_t::counterHigh,
                                    "Smoothed Delta-Time value"};
  ZorStaticStatisticsEntry used{"Vell/usedDeltaT", true, ZorStatisticsType_t::counterHigh,
                                "Used Delta-Time value"};
};

DeltaTEntries& DeltaT() {
  // Created on first use and never deleted, so the entries are still valid during static
  // destruction at exit.
  static DeltaTEntries* entries = new DeltaTEntries;
  return *entries;
}

// Whole milliseconds of a 100 ns delta, as the statistics show it.
uint32_t DeltaInMs(int64_t delta) {
  // 10,000 units make a millisecond and fractions are dropped: 166,667 gives 16. The step through
  // int64_t keeps a negative value defined, which a direct conversion from float to unsigned would
  // not.
  return static_cast<uint32_t>(static_cast<int64_t>(static_cast<float>(delta) / 1e4f));
}

void ReportPythonError() {
  if (PyOS) PyOS->PyError(nullptr);
}

}  // namespace

int64_t VellOS::GetActualTime() {
  Zor::CriticalLockScoped lock(m_clockSection);
  return m_clock.Now() + m_clockOffset;
}

void VellOS::SetTime(int64_t t) {
  if (t == 0) {
    // The start of a system-clock tick. Bounded: a clock that stands still (a replaced source)
    // must not hang the caller.
    const int64_t first = VellClockSourcesInUse().systemTime();
    // Timed with steady_clock, which does not depend on the replaceable source being waited for.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
    t = first;
    while (t == first && std::chrono::steady_clock::now() < giveUp)
      t = VellClockSourcesInUse().systemTime();
  }
  {
    Zor::CriticalLockScoped lock(m_clockSection);
    // Chosen so that clock plus offset equals t at this moment. The lock ends with this block, so
    // the Python call below runs without it.
    m_clockOffset = t - m_clock.Now();
  }
  // The jump must be taken before wallclockTime is overwritten. Ten seconds forward at a
  // simDilation of 0.5 moves sim time by five.
  const int64_t delta = t - wallclockTime;
  wallclockTime = t;
  simTime += static_cast<int64_t>(static_cast<double>(delta) * simDilation);
  if (frameClock) {
    PyCpp::Ref result = PyCpp::Ref::Steal(PyObject_CallMethod(frameClock, "Rebase", nullptr));
    if (!result) ReportPythonError();
  }
}

int64_t VellOS::FrameSample(int64_t actualNow) {
  // Without a frame clock the sample is the actual time, which was just read.
  if (!frameClock) return actualNow;
  PyCpp::Ref result = PyCpp::Ref::Steal(PyObject_CallMethod(frameClock, "Sample", nullptr));
  if (result) {
    PyCpp::Ref item = PyCpp::Ref::Steal(PySequence_GetItem(result.get(), 0));
    if (item) {
      const long long sample = PyLong_AsLongLong(item.get());
      if (!(sample == -1 && PyErr_Occurred())) return sample;
    }
  }
  // A failed call, a missing first item and a value that is no 64-bit int all end here, and the
  // frame goes on with the actual time.
  ReportPythonError();
  return GetActualTime();
}

void VellOS::ComputeTimeValues(int64_t& now, float& deltaSeconds) {
  tmTaskletZone zone(2, "VellOS/ComputeTimeValues");
  DeltaTEntries& stats = DeltaT();
  now = GetActualTime();
  int64_t sample = FrameSample(now);
  // The first call only sets the starting points, so both measured deltas are zero.
  if (!m_timeValuesStarted) {
    m_lastActual = now;
    m_lastSample = sample;
    m_timeValuesStarted = true;
  }

  int64_t actualDelta = now - m_lastActual;
  if (actualDelta < 0) {
    ZOR::LogFuncChannel(VellMainChannel(), ZOR::LOGTYPE_INFO, 0,
                        "Clamping negative actualDeltaT of %f secs to zero", actualDelta * 1e-7);
    actualDelta = 0;
  }
  stats.actual.Set(DeltaInMs(actualDelta));
  // Stores the real reading even after a clamp, so the next delta counts from the clock's new
  // position.
  m_lastActual = now;

  int64_t smoothedDelta = sample - m_lastSample;
  // Up to 1 ms either way is left uncorrected.
  if (timeSyncAdjust > 10000 || timeSyncAdjust < -10000) {
    // The correction is limited to a share of the frame's delta. With a delta of 166,667 and a
    // factor of 0.1 the limit is 16,666, so an adjustment of 50,000 shifts by 16,666 and leaves
    // 33,334 for later frames. The absolute value keeps the bounds of clamp in order.
    const int64_t limit =
        static_cast<int64_t>(std::fabs(static_cast<double>(smoothedDelta) * timeSyncAdjustFactor));
    const int64_t shift = std::clamp(timeSyncAdjust, -limit, limit);
    sample += shift;
    smoothedDelta += shift;
    {
      Zor::CriticalLockScoped lock(m_clockSection);
      // The actual time moves by the same shift, so it stays in step with the corrected sample.
      m_clockOffset += shift;
    }
    timeSyncAdjust -= shift;
  }
  if (smoothedDelta < 0) {
    ZOR::LogFuncChannel(VellMainChannel(), ZOR::LOGTYPE_INFO, 0,
                        "Clamping negative smoothedDeltaT of %f secs to zero",
                        smoothedDelta * 1e-7);
    smoothedDelta = 0;
  }
  stats.smoothed.Set(DeltaInMs(smoothedDelta));
  m_lastSample = sample;

  wallclockTime = sample;
  // Sim time follows the smoothed delta, whichever delta is chosen for the caller below.
  m_timeDilation.AdvanceSimTime(smoothedDelta);

  float delta;
  if (useNominalDeltaT)
    delta = nominalDeltaT_sec;
  else
    delta = static_cast<float>(useSmoothedDeltaT ? smoothedDelta : actualDelta) / 1e7f;
  delta *= timeScaler;
  if (delta < 0.0f)
    ZOR::LogFuncChannel(VellMainChannel(), ZOR::LOGTYPE_ERR, 0,
                        "ERROR: deltaT_sec < 0 --- value is %f", static_cast<double>(delta));
  // A scaler that is not a finite number must not reach the integer conversion.
  const float usedMs = delta * 1000.0f;
  stats.used.Set(std::isfinite(usedMs) && std::fabs(usedMs) < 2e9f
                     ? static_cast<uint32_t>(static_cast<int64_t>(usedMs))
                     : 0u);
  deltaSeconds = delta;
}
