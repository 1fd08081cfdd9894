// The shared-memory log channel to an external log server on this machine: the client that
// this library runs, and the server's half of the protocol (create, drain, close).
#pragma once

#include <cstdint>
#include <string>

#include "PlatformSharedObjects.h"
#include "ZorExport.h"
#include "ZorLog.h"

// Client. Attach results: 0 attached; -1 no mapping of that name; -2 not a mapping of the
// expected version (or one whose header does not fit it); -3 a shared event or the mutex is
// missing.
ZOR_API int32_t ShmLogAttach(void* moduleHandle, const char* baseName);
ZOR_API bool ShmLogIsAttached();
ZOR_API void ShmLogWrite(ZorLogChannel_t& channel, uint32_t flags, const char* text);
ZOR_API void ShmLogFlush();
ZOR_API void ShmLogDetach();
ZOR_API uint32_t ShmLogSeverityForLogType(ZOR::LogType type);
ZOR_API ZOR::LogType ShmLogTypeForSeverity(uint32_t flags);
ZOR_API uint64_t ShmLogNameHash(const char* name);
// True when the channel is registered and its table entry mutes one of these flags.
ZOR_API bool ShmLogChannelMuted(const ZorLogChannel_t& channel, uint32_t flags);
// Every wait on the server (mutex and drain) ends after this long; 15,000 ms unless a test
// shortens it.
ZOR_API void ShmLogSetWaitLimit(int32_t milliseconds);

// Server.
inline constexpr int32_t kShmLogAlreadyExists = 183;

struct ZOR_API ShmLogServer {
  ShmLogServer();
  ~ShmLogServer();  // closes what is open; only ShmLogServerClose unlinks the names
  ShmLogServer(const ShmLogServer&) = delete;
  ShmLogServer& operator=(const ShmLogServer&) = delete;

  std::string baseName;  // empty: the default name
  int32_t capacity = 0;
  PlatformSharedMemory mapping;
  PlatformNamedEvent drainRequest;  // "c": a client asks for a drain
  PlatformNamedEvent drained;       // "d": the server has drained
  PlatformNamedMutex lock;          // "a": guards the mapping
  PlatformNamedMutex serverLock;    // "b": the server's own
};

using ShmLogReader = void (*)(ShmLogServer& server, void* context);

// Names: slot 0 the base name, slots 1..4 "a".."d" + base.
ZOR_API bool ShmLogMakeObjectNames(const char* baseName, std::string names[5]);
ZOR_API int32_t ShmLogCreate(ShmLogServer& server);
ZOR_API void ShmLogServerDrain(ShmLogServer& server, ShmLogReader reader, void* context);
ZOR_API void ShmLogServerClose(ShmLogServer& server);
