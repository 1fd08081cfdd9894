// The clocks behind the frame's wall-clock time: the high-resolution counter, the extended
// millisecond tick count, and SuperTime, which runs at the counter's resolution while staying
// on the tick count's rate. Every source they read can be replaced (tests).
#pragma once

#include <cstdint>

#include "ZorExport.h"

// What the clocks read; each pointer may be replaced by a test.
struct VellClockSources {
  uint64_t (*counter)();           // high-resolution counter ticks
  uint64_t (*counterFrequency)();  // its stated ticks per second
  uint32_t (*tickCount)();         // milliseconds, wrapping at 2^32
  int64_t (*systemTime)();         // wall clock, 100 ns since 1601-01-01 UTC
  // Optional, null when unknown (sources replaced without them are then read in full):
  // the counter as of its last timer tick, never ahead of counter() and behind it by at most
  // kVellCoarseCounterLagMs, and several times cheaper to read; false when it cannot say.
  bool (*coarseCounter)(uint64_t& ticks) = nullptr;
  // The tick count at the moment counter() gave the value, for sources that are one clock.
  uint32_t (*tickCountAt)(uint64_t counter) = nullptr;
};
inline constexpr double kVellCoarseCounterLagMs = 50.0;

// The sources in use; the defaults are the monotonic clock, the tick count and CLOCK_REALTIME.
ZOR_API VellClockSources& VellClockSourcesInUse();
ZOR_API void VellResetClockSources();

// The coarse counter of the sources in use (see VellClockSources); false without one.
ZOR_API bool VellReadCoarseCounter(uint64_t& ticks);

// The tick count widened to 64 bits, in ms; shared by every clock of the process.
ZOR_API int64_t VellExtendedTickCount();
// Forgets the wrap-arounds seen so far (tests that replace the tick source).
ZOR_API void VellResetExtendedTickCount();

class VellClock {
 public:
  virtual ~VellClock() = default;
  virtual int64_t Now() = 0;
  virtual int64_t Frequency() = 0;
};

class ZOR_API HiResTime : public VellClock {
 public:
  int64_t Now() override;
  int64_t Frequency() override;
};

class ZOR_API SysTickTime : public VellClock {
 public:
  int64_t Now() override;  // 100 ns units
  int64_t Frequency() override { return 10'000'000; }
};

class ZOR_API SuperTime : public VellClock {
 public:
  SuperTime();
  int64_t Now() override;  // 100 ns units
  int64_t Frequency() override { return 10'000'000; }

  double Scale() const { return m_scale; }
  double Drift() const { return m_drift; }

 private:
  double m_scale;  // 100 ns per counter tick
  int64_t m_value;
  int64_t m_anchorCounter;
  int64_t m_anchorTickTime;
  int64_t m_lastCounter;
  int64_t m_lastTickTime;
  double m_drift;     // how far m_value runs ahead of the tick clock, smoothed
  double m_fraction;  // the part of a 100 ns unit not yet added
};
