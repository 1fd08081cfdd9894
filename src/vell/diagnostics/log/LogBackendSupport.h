// What the log back-ends share: the gate that lets a stop wait for listener calls in
// flight, the wall clock they stamp messages with, name copies and the level numbers.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ZorExport.h"
#include "ZorLog.h"
#include "ZorLogText.h"
#include "ZorStatisticsEntry.h"

// A listener enters before it touches its back-end's state and leaves after; Close makes
// later calls turn back and waits for those inside, so the state can then be freed.
class LogListenerGate {
 public:
  bool Enter() {
    m_inside.fetch_add(1, std::memory_order_seq_cst);
    if (m_open.load(std::memory_order_seq_cst)) return true;
    Leave();
    return false;
  }
  void Leave() { m_inside.fetch_sub(1, std::memory_order_release); }
  bool IsOpen() const { return m_open.load(std::memory_order_relaxed); }
  void Open() { m_open.store(true, std::memory_order_seq_cst); }
  void CloseAndWait();

 private:
  std::atomic<bool> m_open{false};
  std::atomic<int32_t> m_inside{0};
};

class LogListenerScope {
 public:
  explicit LogListenerScope(LogListenerGate& gate) : m_gate(gate), m_entered(gate.Enter()) {}
  ~LogListenerScope() {
    if (m_entered) m_gate.Leave();
  }
  LogListenerScope(const LogListenerScope&) = delete;
  LogListenerScope& operator=(const LogListenerScope&) = delete;
  explicit operator bool() const { return m_entered; }

 private:
  LogListenerGate& m_gate;
  bool m_entered;
};

// UTC wall time broken down, as the back-ends print it.
struct LogUtcTime {
  int32_t year, month, day, hour, minute, second, millisecond;
};

namespace LogClock {
// Milliseconds since 1970-01-01 UTC; tests may install another source (null: the system's).
using Source = int64_t (*)();
ZOR_API int64_t NowMs();
ZOR_API Source SetSource(Source source);
ZOR_API LogUtcTime BreakDown(int64_t milliseconds);
}  // namespace LogClock

// The length of text cut to at most limit bytes, at a UTF-8 character boundary.
inline size_t LogCutLength(const char* text, size_t limit) {
  return text ? ZorLogText::Utf8CutLength(text, strnlen(text, limit + 1), limit) : 0;
}

// Copies at most size - 1 bytes (whole characters) and a terminating zero.
template <size_t N>
void CopyLogName(char (&target)[N], const char* source) {
  const size_t length = LogCutLength(source, N - 1);
  memcpy(target, source ? source : "", length);
  target[length] = '\0';
}

inline int32_t ClampLogThreshold(int32_t threshold) {
  return threshold < 0 ? 0 : threshold > 3 ? 3 : threshold;
}

inline bool IsLogType(int32_t type) {
  return type >= 0 && type < ZOR::kLogTypeCount;
}

// Syslog-style levels of the file entries and GELF messages: info 6 ... error 3.
inline int32_t LogLevelNumber(int32_t type) {
  return 6 - type;
}

// A statistics entry of a log back-end: type 0, kept across frames, never destroyed (as the
// library's other static entries).
inline ZorStaticStatisticsEntry& MakeLogStatistic(const char* name, const char* description) {
  return *new ZorStaticStatisticsEntry(name, false, ZorStatisticsType_t::counterHigh, description);
}

// The six counters of a ring-fed logger, named by its table.
struct LoggerStatisticsName {
  const char* name;
  const char* description;
};

struct LoggerStatistics {
  // Table order: messages, dropped, buffer full, out of order, bytes sent, packets sent.
  using Names = LoggerStatisticsName[6];
  explicit LoggerStatistics(const Names& names)
      : messages(MakeLogStatistic(names[0].name, names[0].description)),
        dropped(MakeLogStatistic(names[1].name, names[1].description)),
        bufferFull(MakeLogStatistic(names[2].name, names[2].description)),
        outOfOrder(MakeLogStatistic(names[3].name, names[3].description)),
        bytesSent(MakeLogStatistic(names[4].name, names[4].description)),
        packetsSent(MakeLogStatistic(names[5].name, names[5].description)) {}

  ZorStaticStatisticsEntry &messages, &dropped, &bufferFull, &outOfOrder, &bytesSent, &packetsSent;
};

// The producer's step of a ring-fed logger: claims a slot or, while the ring is full, counts
// and yields; no message is dropped for lack of room. True when the sender sleeps.
template <class Ring, class Fill, class Yield>
bool PushWhenRoom(Ring& ring, ZorStaticStatisticsEntry& bufferFull, Fill&& fill, Yield&& yield) {
  bool senderSleeping = false;
  while (!ring.TryPush(fill, senderSleeping)) {
    bufferFull.Inc();
    yield();
  }
  return senderSleeping;
}
