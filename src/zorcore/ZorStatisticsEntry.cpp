/*
 * Collects numbers into atomic counters and publishes a snapshot of each through Capture, which
 * also feeds the telemetry plots. ZorStatistics::Update captures the plain entries before it
 * calculates the derived ones, which turn their source's value into a running mean or standard
 * deviation. Entries join the registry on construction and leave it on destruction, and a
 * stopwatch adds its own lifetime to an entry.
 */
#include "ZorStatisticsEntry.h"

#include <cmath>

#include "ZorStatistics.h"
#include "ZorTelemetry.h"
#include "ZorTime.h"

namespace {

constexpr double kMicrosecondsPerSecond = 1000000.0;
constexpr double kTwoPow32 = 4294967296.0;

// Telemetry plot kind of each entry type, indexed by ZorStatisticsType_t.
constexpr int32_t kPlotKindByType[] = {3, 3, 1, 7};

// Truncation toward zero, then modulo 2^32; every step is exact below 2^53.
uint32_t TruncateModulo32(double x) {
  // Converting an infinity or NaN to an integer is undefined, so these count as 0.
  if (!std::isfinite(x)) return 0;
  double wrapped = std::fmod(std::trunc(x), kTwoPow32);
  // fmod keeps the sign of its input: -3.7 truncates to -3 and becomes 4294967293, the bits of a
  // 32-bit -3.
  if (wrapped < 0) wrapped += kTwoPow32;
  return static_cast<uint32_t>(wrapped);
}

}  // namespace

ZorStaticStatisticsEntry::ZorStaticStatisticsEntry(const char* name, bool resetPerFrame,
                                                   ZorStatisticsType_t type,
                                                   const char* description)
    : m_resetPerFrame(resetPerFrame),
      m_type(type),
      m_name(name ? name : ""),
      m_description(description ? description : "") {
  ZorStatistics::Register(this);
}

namespace {
std::atomic<ZorStatisticsEntryDestroyedHook> s_destroyedHook{nullptr};
}  // namespace

void ZorSetStatisticsEntryDestroyedHook(ZorStatisticsEntryDestroyedHook hook) {
  s_destroyedHook.store(hook, std::memory_order_release);
}

ZorStaticStatisticsEntry::~ZorStaticStatisticsEntry() {
  ZorStatistics::Unregister(this);
  // Runs after unregistering, when the parts added by derived classes are already destroyed, so
  // the hook may use just the base entry.
  if (ZorStatisticsEntryDestroyedHook hook = s_destroyedHook.load(std::memory_order_acquire))
    hook(this);
}

uint32_t ZorStaticStatisticsEntry::ToStored(double x) const {
  // Time comes in as seconds and is stored as whole microseconds: 0.5 becomes 500000, which
  // Capture plots as 500 milliseconds.
  return TruncateModulo32(m_type == ZorStatisticsType_t::time ? x * kMicrosecondsPerSecond : x);
}

void ZorStaticStatisticsEntry::Capture() {
  uint32_t value;
  if (m_resetPerFrame) {
    // Most entries saw nothing this frame: a load finds that without a locked exchange, and a
    // count landing after it is kept for the next frame, as after the exchange.
    value = m_current.load(std::memory_order_relaxed);
    if (value != 0) value = m_current.exchange(0, std::memory_order_relaxed);
    FoldPeakCandidate(value);
  } else {
    value = m_current.load(std::memory_order_relaxed);
  }
  m_captured.store(value, std::memory_order_relaxed);
  if (ZorTelemetryIsLoaded()) [[unlikely]] {
    float plotted = m_type == ZorStatisticsType_t::time ? static_cast<float>(value / 1000.0)
                                                        : static_cast<float>(value);
    uint32_t typeIndex = static_cast<uint32_t>(m_type);
    int32_t kind =
        typeIndex < std::size(kPlotKindByType) ? kPlotKindByType[typeIndex] : kPlotKindByType[0];
    ZorTelemetryPlot(kind, plotted, m_name.c_str());
  }
}

// Not reset per frame, so Capture leaves the calculated value in place.
ZorDerivedStatisticsEntry::ZorDerivedStatisticsEntry()
    : ZorStaticStatisticsEntry("", false, ZorStatisticsType_t::counterLow, "") {}

ZorDerivedStatisticsEntry::~ZorDerivedStatisticsEntry() {
  ZorStatistics::UnregisterDerived(this);
}

// The type is copied once, so a later type change in the source is not followed. A null source
// keeps the old type and turns CalcDerivedStats into a no-op.
void ZorDerivedStatisticsEntry::SetSource(ZorStaticStatisticsEntry* source) {
  m_source = source;
  if (source) SetType(source->GetType());
}

void ZorMeanStatisticsEntry::CalcDerivedStats() {
  ZorStaticStatisticsEntry* source = GetSource();
  if (source == nullptr) return;
  ++m_count;
  double x = source->GetValue();
  // Updates the mean without keeping samples: 2, 4, 9 give 2, then 3, then 3 + (9 - 3) / 3 = 5.
  m_mean = m_count == 1 ? x : m_mean + (x - m_mean) / m_count;
  m_lastMean = m_mean;
  Set(m_mean);
}

void ZorMeanStatisticsEntry::Reset() {
  m_count = 0;
  m_mean = 0.0;
  m_lastMean = 0.0;
}

void ZorStdDevStatisticsEntry::CalcDerivedStats() {
  ZorStaticStatisticsEntry* source = GetSource();
  if (source == nullptr) return;
  ++m_count;
  double x = source->GetValue();
  if (m_count == 1) {
    m_mean = x;
    m_sumSquaredDeviations = 0.0;
  } else {
    // Welford's method needs the deviation from the old mean here and from the new mean below, so
    // the order matters. For 2, 4, 9 the sum grows by 1 * 2 and then 4 * 6 to 26, and the variance
    // is 26 / 2 = 13.
    double d = x - m_mean;
    m_mean += d / m_count;
    m_sumSquaredDeviations += (x - m_mean) * d;
  }
  double variance = m_count > 1 ? m_sumSquaredDeviations / (m_count - 1) : 0.0;
  m_lastMean = m_mean;
  m_lastStdDev = variance > 0.0 ? std::sqrt(variance) : 0.0;
  Set(m_lastStdDev);
}

void ZorStdDevStatisticsEntry::Reset() {
  m_count = 0;
  m_mean = 0.0;
  m_sumSquaredDeviations = 0.0;
  m_lastMean = 0.0;
  m_lastStdDev = 0.0;
}

ZorStatisticsStopwatch::ZorStatisticsStopwatch(ZorStaticStatisticsEntry& entry)
    : m_entry(entry), m_start(ZorGetTimestamp()) {}

ZorStatisticsStopwatch::~ZorStatisticsStopwatch() {
  uint64_t frequency = ZorGetTimestampFrequency();
  // Without a clock frequency the ticks cannot become seconds, so nothing is added.
  if (frequency == 0) return;
  m_entry.Add(static_cast<double>(ZorGetTimestamp() - m_start) / static_cast<double>(frequency));
}
