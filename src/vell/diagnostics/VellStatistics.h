// The statistics registry for scripts (`vell.statistics`): registration and search of the core
// statistics, accumulators attached by name, the per-frame update, Telemetry control and the
// per-frame capture. Main thread only.
#pragma once

#include <Python.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "NamedStdAllocator.h"
#include "VellClass.h"
#include "ZorStatisticsEntry.h"
#include "diagnostics/IZorStatisticsAccumulator.h"

class ZOR_API VellStatistics : public IRoot {
  VELL_CLASS(VellStatistics, IRoot)

 public:
  VellStatistics();
  virtual ~VellStatistics();

  // A core entry the caller owns; the core constructor registers it. Null when out of memory.
  static ZorStaticStatisticsEntry* CreateDynamicEntry(const char* name, bool resetPerFrame,
                                                      ZorStatisticsType_t type,
                                                      const char* description);

  // The per-frame step: capture every entry, feed the accumulators, the Telemetry tick, then
  // the capture of registered entries.
  void Update();
  void TelemetryTick();
  void RequestTelemetryStop();
  void RequestTelemetryStart(const char* address, float seconds, int32_t mode);
  void SetTelemetryBufferSize(uint32_t bytes);
  void StartTelemetry(const char* server, float seconds);

  static void ApplyTelemetryLibrarySetting();

  // Registered entries in registry order, then derived ones: the first of that name.
  static ZorStaticStatisticsEntry* FindEntry(const char* name);

  // The wall clock of the Telemetry countdown (100 ns units); tests replace it.
  static int64_t (*s_wallClock)();

  struct AccumulatorRecord {
    IZorStatisticsAccumulator* accumulator;  // holds one lock
    ZorStaticStatisticsEntry* entry;         // not owned; cleared when the entry is destroyed
  };
  using AccumulatorMap =
      std::unordered_map<std::string, AccumulatorRecord, std::hash<std::string>, std::equal_to<>,
                         NamedStdAllocator<std::pair<const std::string, AccumulatorRecord>>>;
  using CaptureValues = std::vector<double, NamedStdAllocator<double>>;
  using CaptureMap =
      std::unordered_map<std::string, CaptureValues, std::hash<std::string>, std::equal_to<>,
                         NamedStdAllocator<std::pair<const std::string, CaptureValues>>>;

  AccumulatorMap m_accumulators;
  CaptureMap m_capture;
  bool m_capturing = false;
  // The capture's vector for each registered entry in registry order, rebuilt when the
  // registry changes, so a frame's capture needs no name lookups. Frames are first written
  // one after another into m_captureFrames (a row of values a frame, in slot order) and moved
  // into m_capture when the slots change or the capture is read.
  std::vector<std::pair<ZorStaticStatisticsEntry*, CaptureValues*>> m_captureSlots;
  std::vector<double> m_captureFrames;
  // Moves the frames written so far into m_capture.
  void FlushCapture();

  // Telemetry control, shared by every registry object.
  static std::string s_telemetryAddress;
  static int32_t s_telemetryMode;
  static bool s_telemetryConnectionRequested;
  static bool s_telemetryConnected;
  static bool s_telemetryPaused;
  static bool s_telemetryStopRequested;
  static float s_telemetrySamplingTimeLeft;
  static int64_t s_telemetryLastTickTime;
  static int64_t s_telemetryStartTime;
  static bool s_cppCaptureEnabled;
  static int64_t s_timeSpanId;

 private:
  void CaptureFrame();
};

// The statistics object (never null in this build).
ZOR_API VellStatistics* VellGetStatistics();
