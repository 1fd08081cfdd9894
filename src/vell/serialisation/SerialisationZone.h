// A profiling zone for the readers' per-object and per-member steps: entered only while a
// Telemetry server is connected, since following tasklets costs more than such a step itself.
// The inline test of the loaded library spares the call while none is loaded (the common case).
#pragma once

#include "ZorTelemetry.h"
#include "diagnostics/TaskletZones.h"

class SerialisationZone {
 public:
  explicit SerialisationZone(const char* name) : m_entered(ZorTelemetryIsLoaded() && ZorTelemetryIsConnected()) {
    if (m_entered) TaskletZoneEnter(2, name);
  }
  ~SerialisationZone() {
    if (m_entered) TaskletZoneLeave(2);
  }
  SerialisationZone(const SerialisationZone&) = delete;
  SerialisationZone& operator=(const SerialisationZone&) = delete;

 private:
  bool m_entered;
};
