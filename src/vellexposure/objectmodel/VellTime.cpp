// Time value conversions, the monotonic performance counter and the stopwatch.
#include "VellTime.h"

#include <atomic>
#include <cmath>

#include "PlatformClock.h"
#include "ZorAssert.h"
#include "ZorLog.h"
#include "ZorTime.h"

namespace {

// Converts time values to and from milliseconds and seconds, reads a monotonic counter that never
// steps back between threads, and measures elapsed time. The counter functions share
// s_lastCounterReading, while VeTimer works on its own timestamps: it keeps a start value, and its
// other readings derive from GetCycles and GetFreq.
ZorLogChannel_t s_osChannel("vell", "OS");

// Shared by every thread that reads the counter: readings are merged with a CAS loop so no
// caller ever sees a value older than one already handed out.
std::atomic<int64_t> s_lastCounterReading{0};

}  // namespace

int32_t TimeInMs(Ve::Time t) {
  const int64_t ms = t / kVellTimeUnitsPerMs;
  ZORAssert(ms <= INT32_MAX, "time <= LONG_MAX", "VellTime");
  // Going through uint32_t keeps the low 32 bits of a larger value: 4294967301 ms becomes 5.
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(ms)));
}

Ve::Time TimeFromDouble(double seconds) {
  double whole = 0.0;
  // modf gives both parts the sign of the input, so -1.5 splits into -1 and -0.5 and the sum below
  // stays right for negative times.
  const double fraction = std::modf(seconds, &whole);
  return static_cast<int64_t>(whole) * kVellTimeUnitsPerSecond +
         static_cast<int64_t>(fraction * static_cast<double>(kVellTimeUnitsPerSecond));
}

double TimeAsDouble(Ve::Time t) {
  const int64_t whole = t / kVellTimeUnitsPerSecond;
  const int64_t rest = t - whole * kVellTimeUnitsPerSecond;
  // For a UTC time the remainder is cut to whole milliseconds before it is added.
  if (TimeIsUTC(t)) {
    return static_cast<double>(whole) + static_cast<double>(rest / kVellTimeUnitsPerMs) / 1000.0;
  }
  return static_cast<double>(whole) +
         static_cast<double>(rest) / static_cast<double>(kVellTimeUnitsPerSecond);
}

bool QueryPerformanceCounterZOR(int64_t* counter) {
  uint64_t nanoseconds = 0;
  if (!PlatformReadMonotonicClock(nanoseconds)) {
    return false;
  }
  int64_t reading = static_cast<int64_t>(nanoseconds);
  int64_t last = s_lastCounterReading.load(std::memory_order_relaxed);
  // A failed exchange reloads last, so the test runs again against the newer value. If last is 100
  // and this thread read 90, the loop is skipped and the caller gets 100.
  while (reading > last) {
    if (s_lastCounterReading.compare_exchange_weak(last, reading, std::memory_order_relaxed)) {
      *counter = reading;
      return true;
    }
  }
  *counter = last;
  return true;
}

bool QueryPerformanceFrequencyZOR(int64_t* frequency) {
  *frequency = static_cast<int64_t>(kPlatformMonotonicFrequency);
  return true;
}

const char* GetPlatformToolset() {
  return "gcc " __VERSION__;
}

VeTimer::VeTimer(const char* name)
    : m_start(static_cast<int64_t>(ZorGetTimestamp())), m_name(name) {}

void VeTimer::Reset() {
  m_start = static_cast<int64_t>(ZorGetTimestamp());
}

int64_t VeTimer::GetCycles() const {
  return static_cast<int64_t>(ZorGetTimestamp()) - m_start;
}

int64_t VeTimer::GetFreq() {
  return static_cast<int64_t>(ZorGetTimestampFrequency());
}

double VeTimer::GetSeconds() const {
  return static_cast<double>(GetCycles()) / static_cast<double>(GetFreq());
}

Ve::Time VeTimer::GetTime() const {
  // Gives cycles * 10,000,000 / frequency in two steps. At a frequency of 1,000,000,000 the
  // divisor is 10,000, and 5,000,000 cycles (5 ms) give 50,000. A frequency below 100,000 makes
  // the divisor zero, and the result is then 0.
  const int64_t divisor = GetFreq() / 100'000;
  return divisor > 0 ? GetCycles() * 100 / divisor : 0;
}

void VeTimer::LogTime(const char* text) const {
  const double seconds = GetSeconds();
  const char* what = text ? text : "ticks";
  if (seconds > 1.0) {
    ZOR::LogFuncChannel(s_osChannel, ZOR::LOGTYPE_INFO, 0, "%s: %.3f sec.\n", what, seconds);
  } else {
    ZOR::LogFuncChannel(s_osChannel, ZOR::LOGTYPE_INFO, 0, "%s: %.3f ms.\n", what,
                        seconds * 1000.0);
  }
}
