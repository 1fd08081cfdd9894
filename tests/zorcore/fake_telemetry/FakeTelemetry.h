// The recording stand-in for the Telemetry library: a plug-in of ours that exports
// "tmGetApi" and keeps every call it receives, so tests can see what the hooks send.
#pragma once

#include <cstdint>

enum class FakeTelemetryCall : int32_t {
  startup,
  open,
  close,
  tick,
  message,
  enterZone,
  leaveZone,
  setCaptureMask,
  beginTimeSpan,
  endTimeSpan,
  nameLock,
  nameThread,
  lockTry,
  lockAcquired,
  lockReleased,
  alloc,
  free,
  plot,
};

struct FakeTelemetryEvent {
  FakeTelemetryCall call;
  int32_t kind;        // open: mode; message: kind; plot: kind; alloc: line; enterZone: mask
  const void* object;  // lock or block address
  uint64_t number;     // alloc: size; nameThread: thread id; open: port; leaveZone: mask
  float value;         // plot
  char text[160];      // names, tags, formatted messages, the server of open
  uint64_t thread;     // the calling thread's id (zones nest per thread)
};

// Exported by the plug-in; tests find them with dlsym.
extern "C" {
using FakeTelemetryResetFunc = void (*)(int32_t startupResult);
using FakeTelemetryCountFunc = uint32_t (*)();
using FakeTelemetryEventAtFunc = const FakeTelemetryEvent* (*)(uint32_t index);
}
