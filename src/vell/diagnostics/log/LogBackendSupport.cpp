// The shared pieces of the log back-ends.
#include "LogBackendSupport.h"

#include <ctime>

#include "PlatformSystemInfo.h"
#include "PlatformThread.h"

namespace {

// Supplies the log back-ends' wall clock, which reads a replaceable atomic source, and the closing
// half of the listener gate.
constexpr int64_t kFileTimeAtUnixEpoch = 116'444'736'000'000'000;

int64_t SystemNowMs() {
  return (PlatformSystemTimeAsFileTime() - kFileTimeAtUnixEpoch) / 10'000;
}

std::atomic<LogClock::Source> s_source{&SystemNowMs};

}  // namespace

void LogListenerGate::CloseAndWait() {
  // Enter counts itself before it reads the flag, and here the flag is cleared before the count is
  // read. With sequentially consistent order, a listener either turns back or is waited for.
  m_open.store(false, std::memory_order_seq_cst);
  while (m_inside.load(std::memory_order_acquire) != 0) PlatformYieldThread();
}

namespace LogClock {

int64_t NowMs() {
  return s_source.load(std::memory_order_relaxed)();
}

Source SetSource(Source source) {
  return s_source.exchange(source ? source : &SystemNowMs);
}

LogUtcTime BreakDown(int64_t milliseconds) {
  const time_t seconds = static_cast<time_t>(milliseconds / 1000);
  tm parts{};
  gmtime_r(&seconds, &parts);
  return {parts.tm_year + 1900,
          parts.tm_mon + 1,
          parts.tm_mday,
          parts.tm_hour,
          parts.tm_min,
          parts.tm_sec,
          static_cast<int32_t>(milliseconds % 1000)};
}

}  // namespace LogClock
