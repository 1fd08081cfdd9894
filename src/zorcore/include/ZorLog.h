// The log core: every message of the process passes through here on its way to the
// registered listeners (log server, files, network, debugger output, Telemetry, ...).
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>

#include "ZorExport.h"

#define ZOR_PRINTF_FORMAT(formatIndex, firstArg) \
  __attribute__((format(printf, formatIndex, firstArg)))

namespace ZOR {

// The four levels; no other value is valid.
enum LogType : int32_t {
  LOGTYPE_INFO = 0,
  LOGTYPE_NOTICE = 1,
  LOGTYPE_WARN = 2,
  LOGTYPE_ERR = 3,
};

inline constexpr int kLogTypeCount = 4;

}  // namespace ZOR

// A log channel: facility and object name. Owned by the caller, as a rule a static record
// that lives for the whole process; constant-initialised, so it is usable before main().
struct ZorLogChannel_t {
  constexpr ZorLogChannel_t(const char* facilityName, const char* objectName)
      : facility(facilityName), object(objectName) {}

  int32_t enabled = 1;       // back-ends may clear it; the core never reads it
  const char* facility;      // e.g. "vell"
  const char* object;        // e.g. "Main"
  int16_t channelIndex = 0;  // 1-based index assigned by the shared-memory back-end
  int32_t serial = 0;        // order of first announcement, set by the same back-end
};

// A listener receives every admitted message, formatted, on the logging thread.
using ZorLogListenerFunc = void (*)(ZorLogChannel_t& channel, ZOR::LogType type, uint32_t flags,
                                    const char* text);

// The library's own channel, "vell"/"Main" (allocator, tracker and other library messages).
ZOR_API ZorLogChannel_t& ZorGetDefaultLogChannel();

namespace ZOR {

// Log on a channel. The flags word reaches the listeners unchanged.
ZOR_API void LogFuncChannel(ZorLogChannel_t& channel, LogType type, uint32_t flags,
                            const char* format, ...) ZOR_PRINTF_FORMAT(4, 5);
ZOR_API void LogFuncChannel_v(ZorLogChannel_t& channel, LogType type, uint32_t flags,
                              const char* format, va_list args) ZOR_PRINTF_FORMAT(4, 0);

// Log on the default channel "Vell"/"Main".
ZOR_API void LogFunc(LogType type, uint32_t flags, const char* format, ...) ZOR_PRINTF_FORMAT(3, 4);
ZOR_API void LogFunc_v(LogType type, uint32_t flags, const char* format, va_list args)
    ZOR_PRINTF_FORMAT(3, 0);

// The level's message counter; the OS object reads and resets it once a frame on the main
// thread. Logging threads add to it with relaxed atomic loads and stores, so concurrent
// messages may lose a count but never tear it.
ZOR_API uint32_t& GetLogCounter(LogType type);

// Records the calling thread as the main thread (listeners registered with allThreads false
// receive only its messages, and nothing before this call).
ZOR_API void SetLogMainThreadId();

// Per level: when set, only privileged listeners receive messages of that level.
ZOR_API extern std::atomic<bool> LogTypePrivilegedOnly[kLogTypeCount];

// Adds the callback to the lists of levels threshold..3, replacing any earlier registration;
// a threshold of 4 or more only removes it.
ZOR_API void RegisterLogListener(ZorLogListenerFunc callback, uint32_t threshold, bool allThreads,
                                 int32_t privileged);
ZOR_API void UnregisterLogListener(ZorLogListenerFunc callback);
ZOR_API bool HasLogListeners(LogType type);

// The text of the last error-level message (at most 255 bytes; empty before the first).
// The pointer is the calling thread's own copy, valid until its next call.
ZOR_API const char* GetLastLoggedError();

// Delivers one formatted text to the level's listeners; for errors also keeps it as the
// last error and hands it to the crash reporter.
ZOR_API void DispatchLogMessage(ZorLogChannel_t& channel, LogType type, uint32_t flags,
                                const char* text);

}  // namespace ZOR

// The debugger-output listener: "[W] vell/Main:text\n" to stderr.
ZOR_API void LogToDebugger(ZorLogChannel_t& channel, ZOR::LogType type, uint32_t flags,
                           const char* text);
