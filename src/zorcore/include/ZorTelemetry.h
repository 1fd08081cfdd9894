// The Telemetry profiler: loading its library, the connection, the per-frame tick, the
// log forwarder and the connect/disconnect event handlers. The hooks other services call
// are in ZorTelemetryHooks.h.
//
// The library is a plug-in loaded only from the absolute path given to
// ZorSetTelemetryLibraryPath; it must export `tmGetApi`, which returns its ZorTelemetryApi
// table. With no path set (or a relative one), priming fails with code 3 like a missing
// library, and the system runs without profiling.
#pragma once

#include <cstdint>

#include "ZorLog.h"
#include "ZorTelemetryHooks.h"

inline constexpr uint32_t kZorTelemetryApiVersion = 1;
inline constexpr uint16_t kZorTelemetryPort = 4719;
// Mode of ZorStartTelemetry that writes a capture file instead of connecting.
inline constexpr int32_t kZorTelemetryModeFile = 2;
// Capture bits of zones, messages and time spans.
inline constexpr uint32_t kZorTelemetryCapturePython = 1;
inline constexpr uint32_t kZorTelemetryCaptureNative = 2;

// The entry points of the Telemetry library, in the library's own terms. Every entry must be
// set; a table whose version or size differs from ours is refused.
struct ZorTelemetryApi {
  uint32_t version;  // kZorTelemetryApiVersion
  uint32_t size;     // sizeof(ZorTelemetryApi)

  int32_t (*startup)();  // 0 is success
  // 0 is success. mode kZorTelemetryModeFile writes the capture to the file named by server.
  int32_t (*open)(const char* application, const char* buildInfo, const char* server, int32_t mode,
                  uint16_t port, uint32_t openFlags, uint32_t timeoutMs);
  void (*close)();
  void (*tick)();

  // Zones, messages and time spans: capture bits first; `site` is a per-call-site static word.
  void (*message)(uint32_t captureMask, uint32_t kind, const char* file, uint32_t* site,
                  int32_t line, const char* format, ...) ZOR_PRINTF_FORMAT(6, 7);
  void (*enterZone)(uint32_t captureMask, uint32_t flags, const char* file, uint32_t* site,
                    int32_t line, const char* format, ...) ZOR_PRINTF_FORMAT(6, 7);
  void (*leaveZone)(uint32_t captureMask);
  void (*setCaptureMask)(uint32_t mask);
  void (*beginTimeSpan)(uint32_t captureMask, int64_t id, uint32_t flags, const char* file,
                        uint32_t* site, int32_t line, const char* label, uint32_t* labelSite);
  void (*endTimeSpan)(uint32_t captureMask, int64_t id, uint32_t flags, const char* file,
                      uint32_t* site, int32_t line);

  void (*nameLock)(const void* lock, const char* name);
  void (*nameThread)(uint32_t threadId, const char* name);
  void (*lockTry)(const void* lock, const char* file, int32_t line);
  void (*lockAcquired)(const void* lock, const char* file, int32_t line);
  void (*lockReleased)(const void* lock);
  void (*alloc)(const void* ptr, uint64_t size, const char* tag, const char* file, int32_t line);
  void (*free)(const void* ptr);
  void (*plot)(int32_t kind, float value, const char* name);
};

// The signature of the library's exported "tmGetApi".
using ZorTelemetryGetApiFunc = ZorTelemetryApi* (*)();

enum ZorTelemetryEvent : int32_t {
  ZorTelemetryConnected = 0,
  ZorTelemetryDisconnected = 1,
};
using ZorTelemetryEventHandler = void (*)(ZorTelemetryEvent event, void* userData);

// The absolute path of the Telemetry library for the next load attempt (null clears it).
// Takes effect only while the library is not yet loaded.
ZOR_API void ZorSetTelemetryLibraryPath(const char* absolutePath);

// Loads and starts the library once; true when Telemetry is ready. A failure is logged and a
// later call tries again.
ZOR_API bool ZorPrimeTelemetry();
// Opens a connection to server (mode kZorTelemetryModeFile: a capture file of that name).
ZOR_API bool ZorStartTelemetry(const char* server, int32_t mode);
ZOR_API void ZorStopTelemetry();
ZOR_API bool ZorTelemetryIsConnected();
// Marks the end of a frame when loaded; counts the ticks.
ZOR_API void ZorTelemetryTick();
ZOR_API uint32_t ZorTelemetryGetTickCount();

// Told about every connect and disconnect; a handler registered while connected hears of
// the open connection at once.
ZOR_API void ZorRegisterTelemetryEventHandler(ZorTelemetryEventHandler handler, void* userData);
ZOR_API void ZorUnregisterTelemetryEventHandler(ZorTelemetryEventHandler handler, void* userData);

// The log listener that forwards messages while connected ("%s/%s: %s").
ZOR_API void ZorTelemetryMessageCallback(ZorLogChannel_t& channel, ZOR::LogType type,
                                         uint32_t flags, const char* text);

// Statistics plot kinds by entry type; plots a value when loaded.
ZOR_API void ZorTelemetryPlot(int32_t kind, float value, const char* name);
