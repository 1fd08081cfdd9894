// Loading the Telemetry library, the connection and its event handlers, the log forwarder,
// and the mutex and thread names announced whenever a connection opens.
#include "ZorTelemetry.h"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "PlatformLibrary.h"
#include "PlatformThread.h"
#include "TrackableContainer.h"
#include "ZorTime.h"

namespace {

ZorLogChannel_t s_telemetryChannel{"vell", "Telemetry"};

// Code logged when the library or its table cannot be had.
constexpr int32_t kNoTableCode = 3;
constexpr uint32_t kOpenFlags = 1;
constexpr uint32_t kOpenTimeoutMs = 1000;
// Message flags by log level.
constexpr uint32_t kMessageFlagsByLevel[ZOR::kLogTypeCount] = {1, 0x1001, 2, 4};
// Capture bits given with forwarded log messages.
constexpr uint32_t kMessageCaptureMask = 1;

// Keeps the caller's pointers, not copies. Both texts must stay readable until ZorUnregisterMutex,
// since AnnounceNames reads them at each new connection.
struct MutexName {
  const char* owner;
  const char* member;
};

// The pair of function and user data identifies a handler, so one function can be registered
// several times with different data.
struct HandlerEntry {
  ZorTelemetryEventHandler handler;
  void* userData;
};

// The names are kept for the whole process and guarded by a plain lock of their own: a
// ZorMutex would register itself here and recurse. The state is never destroyed, because
// static mutexes of other units unregister from their destructors at exit.
struct NameRegistry {
  std::mutex lock;
  TrackableStdMap<const void*, MutexName> mutexNames{
      NamedStdAllocator<std::pair<const void* const, MutexName>>("ZorTelemetry/s_mutexNames")};
  // Thread names are copied: callers pass transient buffers.
  TrackableStdMap<uint32_t, std::string> threadNames{
      NamedStdAllocator<std::pair<const uint32_t, std::string>>("ZorTelemetry/s_threadNames")};
};

// The local static makes the first call construct the registry exactly once, even with threads
// racing or during static initialisation. Holding it by pointer in raw storage means no destructor
// is run at exit.
NameRegistry& Names() {
  alignas(NameRegistry) static unsigned char storage[sizeof(NameRegistry)];
  static NameRegistry* names = new (storage) NameRegistry;
  return *names;
}

// Main-thread state: priming, start, stop, tick and handler registration run there.
struct ConnectionState {
  std::string libraryPath;
  PlatformLibraryHandle library = nullptr;
  // Cleared just after a successful startup, so a failed priming can be tried again.
  bool notPrimed = true;
  // Atomic because mutexes and threads may be registered from any thread, and both registrations
  // read it.
  std::atomic<bool> connected{false};
  bool paused = false;
  uint32_t connectingThread = 0;
  // Restarts at 1 with each successful connection.
  uint32_t tickCount = 0;
  TrackableStdVector<HandlerEntry> handlers{
      NamedStdAllocator<HandlerEntry>("ZorTelemetry/s_eventHandlers")};
};

// Built like Names(), because a mutex registered during static initialisation already asks for the
// connected flag.
ConnectionState& State() {
  alignas(ConnectionState) static unsigned char storage[sizeof(ConnectionState)];
  static ConnectionState* state = new (storage) ConnectionState;
  return *state;
}

// Null until startup has succeeded. The acquire pairs with the release store in ZorPrimeTelemetry,
// so a thread that sees the pointer also sees the table as it was when published.
ZorTelemetryApi* LoadedApi() {
  return g_zorTelemetryApi.load(std::memory_order_acquire);
}

bool IsCompleteTable(const ZorTelemetryApi* api) {
  // Version and size are checked before the function pointers are read, since a table with another
  // layout may be shorter or hold other things at those offsets.
  if (api == nullptr || api->version != kZorTelemetryApiVersion ||
      api->size != sizeof(ZorTelemetryApi)) {
    return false;
  }
  // One null entry rejects the whole table, so the callers below test the table pointer and not
  // each function.
  const void* entries[] = {
      reinterpret_cast<const void*>(api->startup),
      reinterpret_cast<const void*>(api->open),
      reinterpret_cast<const void*>(api->close),
      reinterpret_cast<const void*>(api->tick),
      reinterpret_cast<const void*>(api->message),
      reinterpret_cast<const void*>(api->enterZone),
      reinterpret_cast<const void*>(api->leaveZone),
      reinterpret_cast<const void*>(api->setCaptureMask),
      reinterpret_cast<const void*>(api->beginTimeSpan),
      reinterpret_cast<const void*>(api->endTimeSpan),
      reinterpret_cast<const void*>(api->nameLock),
      reinterpret_cast<const void*>(api->nameThread),
      reinterpret_cast<const void*>(api->lockTry),
      reinterpret_cast<const void*>(api->lockAcquired),
      reinterpret_cast<const void*>(api->lockReleased),
      reinterpret_cast<const void*>(api->alloc),
      reinterpret_cast<const void*>(api->free),
      reinterpret_cast<const void*>(api->plot),
  };
  for (const void* entry : entries) {
    if (entry == nullptr) return false;
  }
  return true;
}

// The table of the library, loaded from the configured path unless it is open already (a
// library whose start-up failed stays loaded and is started again); null when there is none.
ZorTelemetryApi* LoadTable(ConnectionState& state) {
  if (state.library == nullptr) {
    std::string error;
    state.library = PlatformLibraryOpen(
        state.libraryPath.empty() ? nullptr : state.libraryPath.c_str(), &error);
    if (state.library == nullptr) {
      ZOR::LogFuncChannel(s_telemetryChannel, ZOR::LOGTYPE_WARN, 0,
                          "Telemetry library '%s' not loaded: %s", state.libraryPath.c_str(),
                          error.c_str());
      return nullptr;
    }
  }
  auto getApi =
      reinterpret_cast<ZorTelemetryGetApiFunc>(PlatformLibrarySymbol(state.library, "tmGetApi"));
  // A library without the symbol yields a null table and takes the same failure path as an
  // incomplete one.
  ZorTelemetryApi* api = getApi ? getApi() : nullptr;
  if (!IsCompleteTable(api)) {
    ZOR::LogFuncChannel(s_telemetryChannel, ZOR::LOGTYPE_WARN, 0,
                        "Telemetry library '%s' offers no usable tmGetApi table",
                        state.libraryPath.c_str());
    // Not ours to keep: the next attempt loads afresh from the path set then.
    PlatformLibraryClose(state.library);
    state.library = nullptr;
    return nullptr;
  }
  return api;
}

// Joins the parts as owner/member. A null part becomes empty but the slash stays: "Pool" with a
// null member gives "Pool/".
std::string LockName(const MutexName& name) {
  return std::string(name.owner ? name.owner : "") + "/" + (name.member ? name.member : "");
}

void NotifyHandlers(ZorTelemetryEvent event) {
  auto& handlers = State().handlers;
  // By index: a handler may register or unregister others while being told.
  for (size_t i = 0; i < handlers.size(); ++i) {
    // Copied because a handler that registers another may make the vector reallocate, which would
    // leave a reference dangling during the call.
    HandlerEntry entry = handlers[i];
    entry.handler(event, entry.userData);
  }
}

// Names every remembered mutex and thread; copied out first so that the log lines are
// written without the name lock held.
void AnnounceNames(ZorTelemetryApi* api) {
  std::vector<std::pair<const void*, std::string>> mutexes;
  std::vector<std::pair<uint32_t, std::string>> threads;
  {
    NameRegistry& names = Names();
    std::lock_guard guard(names.lock);
    // The full names are built while the lock is held: a mutex being destroyed has to wait in
    // ZorUnregisterMutex, so its texts cannot go away halfway through.
    for (const auto& [mutex, name] : names.mutexNames) mutexes.emplace_back(mutex, LockName(name));
    for (const auto& [id, name] : names.threadNames) threads.emplace_back(id, name);
  }
  for (const auto& [mutex, name] : mutexes) {
    ZOR::LogFuncChannel(s_telemetryChannel, ZOR::LOGTYPE_INFO, 0,
                        "Registering mutex '%s' with Telemetry", name.c_str());
    api->nameLock(mutex, name.c_str());
  }
  for (const auto& [id, name] : threads) {
    ZOR::LogFuncChannel(s_telemetryChannel, ZOR::LOGTYPE_INFO, 0,
                        "Registering thread '%s' with Telemetry", name.c_str());
    api->nameThread(id, name.c_str());
  }
}

}  // namespace

// Read when a library is next opened; one that is already open stays in use. Null clears the path.
void ZorSetTelemetryLibraryPath(const char* absolutePath) {
  State().libraryPath = absolutePath ? absolutePath : "";
}

bool ZorPrimeTelemetry() {
  ConnectionState& state = State();
  if (!state.notPrimed) return true;
  ZOR::LogFuncChannel(s_telemetryChannel, ZOR::LOGTYPE_INFO, 0, "Loading Telemetry library");
  // Stays at this code if no table is found; otherwise the failure log shows what startup
  // returned.
  int32_t result = kNoTableCode;
  if (ZorTelemetryApi* api = LoadTable(state)) {
    ZOR::LogFuncChannel(s_telemetryChannel, ZOR::LOGTYPE_INFO, 0, "Telemetry successfully loaded");
    result = api->startup();
    if (result == 0) {
      // Published only once started, so no hook ever calls into a library that is not up.
      g_zorTelemetryApi.store(api, std::memory_order_release);
      state.notPrimed = false;
      return true;
    }
  }
  ZOR::LogFuncChannel(ZorGetDefaultLogChannel(), ZOR::LOGTYPE_ERR, 0,
                      "Failed to initialize Telemetry - %d", result);
  return false;
}

// Primes the library if needed, opens the connection, and only then sets the state, forwards the
// log, announces the names and tells the handlers. A failure returns false before any of those
// steps.
bool ZorStartTelemetry(const char* server, int32_t mode) {
  if (!ZorPrimeTelemetry()) return false;
  ConnectionState& state = State();
  // Cannot be null here, because priming returns true only once the table is published.
  ZorTelemetryApi* api = LoadedApi();
  const char* target = server ? server : "";
  ZOR::LogFuncChannel(s_telemetryChannel, ZOR::LOGTYPE_INFO, 0,
                      "Starting Telemetry connection - %s", target);

  uint64_t start = ZorGetTimestamp();
  int32_t result = api->open("vell", __DATE__ " " __TIME__, target, mode, kZorTelemetryPort,
                             kOpenFlags, kOpenTimeoutMs);
  uint64_t elapsed = ZorGetTimestamp() - start;
  bool toFile = mode == kZorTelemetryModeFile;
  if (result != 0) {
    api->close();
    ZOR::LogFuncChannel(s_telemetryChannel, ZOR::LOGTYPE_WARN, 0, "%s '%s' (%d)",
                        toFile ? "Failed writing data to" : "Failed to connect to Telemetry server",
                        target, result);
    return false;
  }

  state.connectingThread = PlatformCurrentThreadId();
  // Set before AnnounceNames reads the registry, while registration stores a name before it reads
  // this flag. A name added at the same moment is therefore sent by at least one side, perhaps by
  // both, but not lost.
  state.connected.store(true, std::memory_order_release);
  state.paused = false;
  ZOR::RegisterLogListener(ZorTelemetryMessageCallback, 0, true, 1);
  ZOR::LogFuncChannel(
      s_telemetryChannel, ZOR::LOGTYPE_NOTICE, 0,
      toFile ? "Saving Telemetry data to '%s'" : "Connected to Telemetry server '%s'", target);
  // Ticks over frequency give seconds: 5000000 ticks at 10000000 per second print 0.5. A zero
  // frequency prints 0 instead of dividing.
  uint64_t frequency = ZorGetTimestampFrequency();
  ZOR::LogFuncChannel(
      s_telemetryChannel, ZOR::LOGTYPE_NOTICE, 0, "tmOpen took %g seconds",
      frequency ? static_cast<double>(elapsed) / static_cast<double>(frequency) : 0.0);

  AnnounceNames(api);
  // Set before the handlers run, so one that asks for the tick count while being told of the
  // connection gets 1.
  state.tickCount = 1;
  NotifyHandlers(ZorTelemetryConnected);
  return true;
}

void ZorStopTelemetry() {
  ConnectionState& state = State();
  if (!state.connected.load(std::memory_order_acquire)) return;
  // Undoes the start in a careful order. The listener goes first, so later log lines are no longer
  // forwarded; the handlers are told while the connection is still open and flagged as such; the
  // flag then drops before close, so new registrations stop naming themselves.
  ZOR::UnregisterLogListener(ZorTelemetryMessageCallback);
  NotifyHandlers(ZorTelemetryDisconnected);
  state.connected.store(false, std::memory_order_release);
  ZOR::LogFuncChannel(s_telemetryChannel, ZOR::LOGTYPE_INFO, 0, "Closing Telemetry connection");
  // The connected flag implies a published table. It stays published after the close, so the next
  // start skips loading and startup.
  LoadedApi()->close();
}

bool ZorTelemetryIsConnected() {
  return State().connected.load(std::memory_order_acquire);
}

void ZorTelemetryTick() {
  // Ticks as soon as the library is started, connected or not; the count below rises even without
  // a library.
  if (ZorTelemetryApi* api = LoadedApi()) api->tick();
  ++State().tickCount;
}

uint32_t ZorTelemetryGetTickCount() {
  return State().tickCount;
}

void ZorRegisterTelemetryEventHandler(ZorTelemetryEventHandler handler, void* userData) {
  if (handler == nullptr) return;
  ConnectionState& state = State();
  // Stored before the call below, so a handler that unregisters itself right away finds its entry.
  // The call tells a late handler about a connection that is already open.
  state.handlers.push_back({handler, userData});
  if (state.connected.load(std::memory_order_acquire)) handler(ZorTelemetryConnected, userData);
}

void ZorUnregisterTelemetryEventHandler(ZorTelemetryEventHandler handler, void* userData) {
  auto& handlers = State().handlers;
  for (auto it = handlers.begin(); it != handlers.end(); ++it) {
    // Both parts must match and one entry goes per call, so a pair registered twice must be
    // unregistered twice.
    if (it->handler == handler && it->userData == userData) {
      handlers.erase(it);
      return;
    }
  }
}

void ZorTelemetryMessageCallback(ZorLogChannel_t& channel, ZOR::LogType type, uint32_t,
                                 const char* text) {
  ZorTelemetryApi* api = LoadedApi();
  if (api == nullptr) return;
  uint32_t level = static_cast<uint32_t>(type);
  // A level outside the table is sent with the error flags.
  uint32_t kind = level < ZOR::kLogTypeCount ? kMessageFlagsByLevel[level]
                                             : kMessageFlagsByLevel[ZOR::LOGTYPE_ERR];
  // The log text travels as an argument, not as the format, so percent signs in it are left alone.
  // This unit's own channel gives lines starting "vell/Telemetry: ".
  api->message(kMessageCaptureMask, kind, nullptr, nullptr, 0, "%s/%s: %s",
               channel.facility ? channel.facility : "", channel.object ? channel.object : "",
               text ? text : "");
}

void ZorRegisterMutex(const void* mutex, const char* owner, const char* member) {
  if (mutex == nullptr) return;
  NameRegistry& names = Names();
  {
    std::lock_guard guard(names.lock);
    // An address already present gets the new names in place of the old.
    names.mutexNames[mutex] = {owner, member};
  }
  // Checked after the name lock is released, so the library is not called with it held. Without a
  // connection the name waits in the registry for AnnounceNames.
  if (State().connected.load(std::memory_order_acquire)) {
    if (ZorTelemetryApi* api = LoadedApi()) api->nameLock(mutex, LockName({owner, member}).c_str());
  }
}

void ZorUnregisterMutex(const void* mutex) {
  NameRegistry& names = Names();
  std::lock_guard guard(names.lock);
  // An address that was not registered is ignored, and the library is not told of the removal.
  names.mutexNames.erase(mutex);
}

void ZorRegisterThread(uint32_t threadId, const char* name) {
  NameRegistry& names = Names();
  {
    std::lock_guard guard(names.lock);
    // Copies the text, with null stored as an empty name; a reused thread id takes the newer name.
    names.threadNames[threadId] = name ? name : "";
  }
  if (State().connected.load(std::memory_order_acquire)) {
    if (ZorTelemetryApi* api = LoadedApi()) api->nameThread(threadId, name ? name : "");
  }
}
