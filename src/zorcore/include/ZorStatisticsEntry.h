// Statistics entries: named counters that any thread bumps without a lock, captured once a
// frame into the value readers and the profiler see; derived entries keep a running mean or
// standard deviation of another entry's captured value. The registry is in ZorStatistics.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "ZorExport.h"

// Scoped, so that `time` and `memory` do not collide with the C library's names.
enum class ZorStatisticsType_t : int32_t {
  counterHigh = 0,
  counterLow = 1,
  memory = 2,
  time = 3,  // stored as whole microseconds, read as seconds
};

class ZOR_API ZorStaticStatisticsEntry {
 public:
  ZorStaticStatisticsEntry(const char* name, bool resetPerFrame, ZorStatisticsType_t type,
                           const char* description);
  virtual ~ZorStaticStatisticsEntry();

  ZorStaticStatisticsEntry(const ZorStaticStatisticsEntry&) = delete;
  ZorStaticStatisticsEntry& operator=(const ZorStaticStatisticsEntry&) = delete;

  // Inc and Add raise the peak lazily. Between two other operations the current value only
  // grows, so its latest value is the highest: they just mark it as a peak candidate (a load,
  // and a store only when the mark was clear), and every operation that lowers the value or
  // reads the peak folds the candidate in first. Without concurrency the peak is exactly that
  // of the read-compare-write after each change; a concurrent larger value may be lost.
  void Inc() { AddStored(1); }
  // The peak is not touched.
  void Dec() { FoldPeakCandidate(m_current.fetch_sub(1, std::memory_order_relaxed)); }
  void Add(int32_t n) { AddStored(static_cast<uint32_t>(n)); }
  // Seconds for a time entry; other types add the value truncated toward zero.
  void Add(double x) { AddStored(ToStored(x)); }
  void Set(uint32_t n) {
    FoldPeakCandidate(m_current.exchange(n, std::memory_order_relaxed));
    RaisePeak(n);
  }
  // Seconds for a time entry; the truncated value is taken modulo 2^32 (not-a-number and
  // infinities store 0).
  void Set(double x) { Set(ToStored(x)); }

  // peak = current when it is higher (unsigned comparison).
  void UpdatePeak() { RaisePeak(m_current.load(std::memory_order_relaxed)); }
  void ResetPeak() {
    m_peakCandidate.store(false, std::memory_order_relaxed);
    m_peak.store(0, std::memory_order_relaxed);
  }

  // The captured value (seconds for a time entry).
  double GetValue() const { return ToReading(m_captured.load(std::memory_order_relaxed)); }
  double GetPeak() const {
    FoldPeakCandidate(m_current.load(std::memory_order_relaxed));
    return ToReading(m_peak.load(std::memory_order_relaxed));
  }
  // The raw stored value being accumulated.
  uint32_t GetCurrent() const { return m_current.load(std::memory_order_relaxed); }

  // captured = current; with reset-per-frame the read and the reset are one exchange, so no
  // count from another thread is lost in between. Plots the value when Telemetry is loaded.
  void Capture();

  const std::string& GetName() const { return m_name; }
  void SetName(const char* name) { m_name = name ? name : ""; }
  const std::string& GetDescription() const { return m_description; }
  void SetDescription(const char* description) { m_description = description ? description : ""; }
  ZorStatisticsType_t GetType() const { return m_type; }
  void SetType(ZorStatisticsType_t type) { m_type = type; }
  bool GetResetPerFrame() const { return m_resetPerFrame; }
  void SetResetPerFrame(bool resetPerFrame) { m_resetPerFrame = resetPerFrame; }

 private:
  void AddStored(uint32_t n) {
    uint32_t before = m_current.fetch_add(n, std::memory_order_relaxed);
    // Wrapped past 2^32: the value before was the highest of the run.
    if (static_cast<uint32_t>(before + n) < before) [[unlikely]]
      FoldPeakCandidate(before);
    if (!m_peakCandidate.load(std::memory_order_relaxed))
      m_peakCandidate.store(true, std::memory_order_relaxed);
  }
  // latest: the current value just before it is lowered (or now, for a reader).
  void FoldPeakCandidate(uint32_t latest) const {
    if (m_peakCandidate.load(std::memory_order_relaxed) &&
        m_peakCandidate.exchange(false, std::memory_order_relaxed)) {
      RaisePeak(latest);
    }
  }
  // A read-compare-write: a concurrent larger value may be lost from the peak.
  void RaisePeak(uint32_t value) const {
    if (m_peak.load(std::memory_order_relaxed) < value)
      m_peak.store(value, std::memory_order_relaxed);
  }
  uint32_t ToStored(double x) const;
  double ToReading(uint32_t stored) const {
    return m_type == ZorStatisticsType_t::time ? stored / 1000000.0 : static_cast<double>(stored);
  }

  bool m_resetPerFrame;
  ZorStatisticsType_t m_type;
  std::string m_name;
  std::string m_description;
  std::atomic<uint32_t> m_captured{0};
  std::atomic<uint32_t> m_current{0};
  mutable std::atomic<uint32_t> m_peak{0};
  mutable std::atomic<bool> m_peakCandidate{false};  // current was last raised by Inc or Add
};

// Told of every entry's destruction, so that holders of plain pointers to it can let go.
using ZorStatisticsEntryDestroyedHook = void (*)(ZorStaticStatisticsEntry* entry);
ZOR_API void ZorSetStatisticsEntryDestroyedHook(ZorStatisticsEntryDestroyedHook hook);

// An entry computed from another entry's captured value right after each capture.
class ZOR_API ZorDerivedStatisticsEntry : public ZorStaticStatisticsEntry {
 public:
  ZorDerivedStatisticsEntry();
  // Also leaves the derived list, so the registry never holds a dead entry.
  ~ZorDerivedStatisticsEntry() override;

  virtual void CalcDerivedStats() = 0;
  virtual void Reset() = 0;

  // Takes the source's type when it is not null.
  void SetSource(ZorStaticStatisticsEntry* source);
  ZorStaticStatisticsEntry* GetSource() const { return m_source; }

 private:
  ZorStaticStatisticsEntry* m_source = nullptr;
};

// Running mean of the source's captured values, one sample a frame.
class ZOR_API ZorMeanStatisticsEntry : public ZorDerivedStatisticsEntry {
 public:
  void CalcDerivedStats() override;
  void Reset() override;

  uint32_t GetCount() const { return m_count; }
  double GetMean() const { return m_lastMean; }

 private:
  uint32_t m_count = 0;
  double m_mean = 0.0;
  double m_lastMean = 0.0;
};

// Running sample standard deviation of the source's captured values (Welford's method).
class ZOR_API ZorStdDevStatisticsEntry : public ZorDerivedStatisticsEntry {
 public:
  void CalcDerivedStats() override;
  void Reset() override;

  uint32_t GetCount() const { return m_count; }
  double GetStdDev() const { return m_lastStdDev; }

 private:
  uint32_t m_count = 0;
  double m_mean = 0.0;
  double m_sumSquaredDeviations = 0.0;
  double m_lastMean = 0.0;
  double m_lastStdDev = 0.0;
};

// Adds the time from construction to destruction, in seconds, to a time entry.
class ZOR_API ZorStatisticsStopwatch {
 public:
  explicit ZorStatisticsStopwatch(ZorStaticStatisticsEntry& entry);
  ~ZorStatisticsStopwatch();

  ZorStatisticsStopwatch(const ZorStatisticsStopwatch&) = delete;
  ZorStatisticsStopwatch& operator=(const ZorStatisticsStopwatch&) = delete;

 private:
  ZorStaticStatisticsEntry& m_entry;
  uint64_t m_start;
};
