// The registry's native side: entries, the per-frame update, Telemetry control and capture.
#include "diagnostics/VellStatistics.h"

#include <cstdlib>
#include <new>

#include "IVellOS.h"
#include "PlatformFile.h"
#include "ZORMemory.h"
#include "ZorLog.h"
#include "ZorStatistics.h"
#include "ZorTelemetry.h"
#include "diagnostics/TaskletZones.h"
#include "diagnostics/VellStatisticsEntry.h"

namespace {

constexpr char kAlreadyRunning[] = "Telemetry is already running!";
constexpr char kFinalising[] = "Finalising timed Telemetry run.";
constexpr char kBufferSizeDeprecated[] = "SetTelemetryBufferSize is deprecated";

// The channel is built on the first call, so no log channel has to exist during static
// initialisation.
ZorLogChannel_t& MainChannel() {
  static ZorLogChannel_t s_channel("vell", "Main");
  return s_channel;
}

// Before the OS service exists the clock reads 0. Two such readings differ by nothing, so a timed
// Telemetry run does not count down meanwhile.
int64_t OsWallClock() {
  return VeOS ? VeOS->GetActualTime() : 0;
}

// Every registry object, so that a destroyed core entry leaves their accumulator records.
std::vector<VellStatistics*>& Registries() {
  // Allocated once and not deleted here, so an entry destroyed during static teardown can still
  // walk a valid list.
  static auto* s_registries = new std::vector<VellStatistics*>;
  return *s_registries;
}

// The core calls this for a dying entry. The pointer is only compared here, never read through.
// Python wrappers let go first, then each registry drops its accumulator link and its capture
// slots.
void OnEntryDestroyed(ZorStaticStatisticsEntry* entry) {
  VellStatisticsEntry::ForgetEntry(entry);
  for (VellStatistics* registry : Registries()) {
    for (auto& [name, record] : registry->m_accumulators) {
      if (record.entry == entry) record.entry = nullptr;
    }
    // A later entry at the same address must not take over this one's capture.
    for (const auto& slot : registry->m_captureSlots) {
      if (slot.first != entry) continue;
      // The rows must be moved out before the slots go, because the slot count is what splits them
      // into frames. Clearing the slots ends the walk over them, hence the break.
      registry->FlushCapture();
      registry->m_captureSlots.clear();
      break;
    }
  }
}

}  // namespace

// The Telemetry library named by the host's "telemetryLibrary=" argument or, failing that,
// VELL_TELEMETRY_LIBRARY (absolute paths only; the core refuses others).
void VellStatistics::ApplyTelemetryLibrarySetting() {
  // A host argument that is present but empty still wins: the environment variable is not
  // consulted and the core keeps the path it has.
  std::string path;
  if (VeOS && VeOS->HasStartupArg(L"telemetryLibrary"))
    path = PlatformWideToNative(VeOS->GetStartupArgValue(L"telemetryLibrary"));
  else if (const char* variable = std::getenv("VELL_TELEMETRY_LIBRARY"))
    path = variable;
  if (!path.empty()) ZorSetTelemetryLibraryPath(path.c_str());
}

int64_t (*VellStatistics::s_wallClock)() = &OsWallClock;
std::string VellStatistics::s_telemetryAddress;
int32_t VellStatistics::s_telemetryMode = 0;
bool VellStatistics::s_telemetryConnectionRequested = false;
bool VellStatistics::s_telemetryConnected = false;
bool VellStatistics::s_telemetryPaused = false;
bool VellStatistics::s_telemetryStopRequested = false;
float VellStatistics::s_telemetrySamplingTimeLeft = 0.0f;
int64_t VellStatistics::s_telemetryLastTickTime = 0;
int64_t VellStatistics::s_telemetryStartTime = 0;
bool VellStatistics::s_cppCaptureEnabled = true;
// The braces make the shift 64 bits wide; shifting a 32-bit int by 32 would be undefined. The
// result is 64424509440, with the low 32 bits zero.
int64_t VellStatistics::s_timeSpanId = int64_t{15} << 32;

VellStatistics::VellStatistics()
    : m_accumulators(AccumulatorMap::allocator_type("m_accumulators")),
      m_capture(CaptureMap::allocator_type("VellStatistics::m_capture")) {
  // A registry of its own starts every thread's zones afresh.
  VellTaskletZonesRestart();
  // One static function serves every registry through the list below, so each further registry
  // installs the same hook.
  ZorSetStatisticsEntryDestroyedHook(&OnEntryDestroyed);
  Registries().push_back(this);
}

VellStatistics::~VellStatistics() {
  auto& registries = Registries();
  // Leaving the list first keeps the destroyed-entry hook away from the maps being torn down.
  // Frames not yet flushed are dropped with the capture. The slots point into m_capture, so they
  // are cleared before it.
  std::erase(registries, this);
  m_captureSlots.clear();
  m_captureFrames.clear();
  m_capture.clear();
  for (auto& [name, record] : m_accumulators) {
    if (record.accumulator) record.accumulator->Unlock();
  }
  m_accumulators.clear();
}

ZorStaticStatisticsEntry* VellStatistics::CreateDynamicEntry(const char* name, bool resetPerFrame,
                                                             ZorStatisticsType_t type,
                                                             const char* description) {
  void* memory = ZORMallocWithTracking(sizeof(ZorStaticStatisticsEntry), "ZorStaticStatisticsEntry",
                                       __FILE__, __LINE__);
  if (!memory) return nullptr;
  return new (memory) ZorStaticStatisticsEntry(name, resetPerFrame, type, description);
}

ZorStaticStatisticsEntry* VellStatistics::FindEntry(const char* name) {
  // A linear search that compares text, so name must not be null.
  for (ZorStaticStatisticsEntry* entry : ZorStatistics::GetEntryArray()) {
    if (entry->GetName() == name) return entry;
  }
  for (ZorDerivedStatisticsEntry* entry : ZorStatistics::GetDerivedEntryArray()) {
    if (entry->GetName() == name) return entry;
  }
  return nullptr;
}

// The core update runs first, and both the accumulators and the capture read entry values after
// it.
void VellStatistics::Update() {
  ZorStatistics::Update();
  for (auto& [name, record] : m_accumulators) {
    IZorStatisticsAccumulator* accumulator = record.accumulator;
    if (!accumulator) continue;
    accumulator->Lock();
    // Once its entry is destroyed, a record keeps its accumulator and the samples in it but feeds
    // it nothing more.
    if (record.entry) accumulator->Add(record.entry->GetValue());
    accumulator->Unlock();
  }
  TelemetryTick();
  if (m_capturing) CaptureFrame();
}

// Appends one row of values, one per registered entry. If the registry went from A, B to A, C, the
// value of A is pushed, slot 1 mismatches, the partial row is cut off again and the slots are
// rebuilt.
void VellStatistics::CaptureFrame() {
  const auto& entries = ZorStatistics::GetEntryArray();
  const size_t width = entries.size();
  // One pass in the common frame: the row is written while the slots are checked against the
  // registry, and dropped again only when the registry changed.
  if (m_captureSlots.size() == width) {
    const size_t start = m_captureFrames.size();
    size_t i = 0;
    for (; i < width && m_captureSlots[i].first == entries[i]; ++i)
      m_captureFrames.push_back(entries[i]->GetValue());
    if (i == width) return;
    m_captureFrames.resize(start);
  }
  FlushCapture();
  m_captureSlots.clear();
  m_captureSlots.reserve(width);
  for (ZorStaticStatisticsEntry* entry : entries) {
    // Values are filed by name, so an entry registered again under an old name continues that
    // name's vector. The slot may keep a pointer to it, since inserting into an unordered_map does
    // not move its elements.
    auto found = m_capture.find(entry->GetName());
    if (found == m_capture.end())
      found = m_capture
                  .try_emplace(entry->GetName(),
                               CaptureValues::allocator_type("VellStatistics::m_capture"))
                  .first;
    m_captureSlots.emplace_back(entry, &found->second);
  }
  // This frame's row is written in the new layout, so the frame that rebuilds the slots is
  // captured too.
  for (auto& [entry, values] : m_captureSlots) m_captureFrames.push_back(entry->GetValue());
}

// Turns rows into one vector per slot. With 3 slots and 6 stored values there are 2 frames, and
// slot 1 receives the values at indices 1 and 4. It uses only the slots' vectors, not their
// entries, so it works after the registry has changed.
void VellStatistics::FlushCapture() {
  const size_t width = m_captureSlots.size();
  // Without slots there is no width to divide by.
  if (width == 0 || m_captureFrames.empty()) {
    m_captureFrames.clear();
    return;
  }
  const size_t frames = m_captureFrames.size() / width;
  for (size_t slot = 0; slot < width; ++slot) {
    CaptureValues& values = *m_captureSlots[slot].second;
    values.reserve(values.size() + frames);
    for (size_t frame = 0; frame < frames; ++frame)
      values.push_back(m_captureFrames[frame * width + slot]);
  }
  m_captureFrames.clear();
}

void VellStatistics::TelemetryTick() {
  // A start waits while a stop is pending: this tick performs the stop, and the next one opens the
  // new connection.
  if (s_telemetryConnectionRequested && !s_telemetryStopRequested) {
    ApplyTelemetryLibrarySetting();
    s_telemetryConnected = ZorStartTelemetry(s_telemetryAddress.c_str(), s_telemetryMode);
    s_telemetryConnectionRequested = false;
    // Both times start from the moment after connecting, so the time spent connecting is not taken
    // off a timed run.
    s_telemetryStartTime = s_telemetryLastTickTime = s_wallClock();
    return;
  }
  ZorTelemetryTick();
  if (s_telemetryStopRequested) {
    ZorStopTelemetry();
    s_telemetryStopRequested = false;
  } else if (s_telemetrySamplingTimeLeft > 0) {
    const int64_t now = s_wallClock();
    // The clock counts 100 ns units, so 5000000 of them take 0.5 seconds off. A run requested with
    // zero or negative seconds does not enter this branch and has no time limit.
    s_telemetrySamplingTimeLeft -=
        static_cast<float>(static_cast<double>(now - s_telemetryLastTickTime) / 10000000.0);
    s_telemetryLastTickTime = now;
    if (s_telemetrySamplingTimeLeft < 0) {
      ZOR::LogFuncChannel(MainChannel(), ZOR::LOGTYPE_INFO, 0, "%s", kFinalising);
      // This only marks the stop; ZorStopTelemetry runs in the next tick.
      RequestTelemetryStop();
    }
  }
}

// Does nothing unless connected. The connected flag falls at once, so a new start is accepted
// before the stop has been carried out.
void VellStatistics::RequestTelemetryStop() {
  if (!s_telemetryStopRequested && s_telemetryConnected) {
    s_telemetryConnected = false;
    s_telemetryStopRequested = true;
  }
}

void VellStatistics::RequestTelemetryStart(const char* address, float seconds, int32_t mode) {
  if (s_telemetryConnected) {
    ZOR::LogFuncChannel(MainChannel(), ZOR::LOGTYPE_ERR, 0, "%s", kAlreadyRunning);
    return;
  }
  // The request is only recorded here and TelemetryTick acts on it. A second request before that
  // tick replaces the first. The address is copied, so the caller's text need not outlive the
  // call.
  s_telemetryAddress = address ? address : "";
  s_telemetryMode = mode;
  s_telemetrySamplingTimeLeft = seconds;
  s_telemetryConnectionRequested = true;
}

void VellStatistics::SetTelemetryBufferSize(uint32_t) {
  ZOR::LogFuncChannel(MainChannel(), ZOR::LOGTYPE_WARN, 0, "%s", kBufferSizeDeprecated);
}

void VellStatistics::StartTelemetry(const char* server, float seconds) {
  RequestTelemetryStart(server, seconds, 0);
}
