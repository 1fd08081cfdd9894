// Engine time values: signed 64-bit counts of 100-ns units. Values above 200 years of
// 365 days are absolute dates (from 1601-01-01 UTC); smaller ones are durations.
#pragma once

#include <cstdint>

#include "ZorExport.h"

namespace Ve {
using Time = int64_t;
}

inline constexpr int64_t kVellTimeUnitsPerSecond = 10'000'000;
inline constexpr int64_t kVellTimeUnitsPerMs = 10'000;
inline constexpr int64_t kVellUtcThreshold = 63'072'000'000'000'000;
// 1 January 1970 UTC as a time value.
inline constexpr int64_t kVellUnixEpochAsTime = 116'444'736'000'000'000;

inline bool TimeIsUTC(Ve::Time t) {
  return t > kVellUtcThreshold;
}
// Asserts "time <= LONG_MAX" when the milliseconds do not fit 32 bits; returns the low 32 bits.
ZOR_API int32_t TimeInMs(Ve::Time t);
inline Ve::Time TimeFromMS(int32_t ms) {
  return static_cast<int64_t>(ms) * kVellTimeUnitsPerMs;
}
ZOR_API Ve::Time TimeFromDouble(double seconds);
// Absolute dates keep whole milliseconds only.
ZOR_API double TimeAsDouble(Ve::Time t);
inline float TimeAsFloat(Ve::Time t) {
  return static_cast<float>(TimeAsDouble(t));
}

// The performance counter, never going backwards across threads.
ZOR_API bool QueryPerformanceCounterZOR(int64_t* counter);
ZOR_API bool QueryPerformanceFrequencyZOR(int64_t* frequency);
ZOR_API const char* GetPlatformToolset();

// A stopwatch over the time stamp counter.
class VeTimer {
 public:
  ZOR_API explicit VeTimer(const char* name = nullptr);

  ZOR_API void Reset();
  ZOR_API int64_t GetCycles() const;
  ZOR_API static int64_t GetFreq();
  ZOR_API double GetSeconds() const;
  // Elapsed time as a time value, in integer arithmetic.
  ZOR_API Ve::Time GetTime() const;
  // "%s: %.3f sec.\n" above one second, else "%s: %.3f ms.\n" ("ticks" for a null text),
  // at level 0 on vell/OS.
  ZOR_API void LogTime(const char* text) const;

  const char* GetName() const { return m_name; }

 private:
  int64_t m_start;
  const char* m_name;
};
