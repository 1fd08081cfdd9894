// The server half of the shared-memory log channel: it owns the five shared objects. Nothing
// in the library calls it; it fixes the protocol's other side (and the tests' peer).
#include <cstring>

#include "ShmLog.h"
#include "ShmLogLayout.h"

using namespace ShmLogLayout;

namespace {

constexpr char kDefaultBaseName[] = "Ravo";
constexpr char kObjectLetters[] = "abcd";

void CloseObjects(ShmLogServer& server) {
  server.mapping.Close();
  server.drainRequest.Close();
  server.drained.Close();
  server.lock.Close();
  server.serverLock.Close();
}

}  // namespace

ShmLogServer::ShmLogServer() = default;
ShmLogServer::~ShmLogServer() = default;

bool ShmLogMakeObjectNames(const char* baseName, std::string names[5]) {
  const char* base = baseName ? baseName : kDefaultBaseName;
  if (strlen(base) > kMaxBaseName || strchr(base, '/')) return false;
  names[0] = base;
  for (int i = 0; i < 4; ++i) names[i + 1] = std::string(1, kObjectLetters[i]) + base;
  return true;
}

int32_t ShmLogCreate(ShmLogServer& server) {
  std::string names[5];
  if (server.capacity < 1 ||
      !ShmLogMakeObjectNames(server.baseName.empty() ? nullptr : server.baseName.c_str(), names))
    return kShmLogAlreadyExists;
  if (server.mapping.Create(names[0], MappingSize(server.capacity)) !=
      PlatformSharedMemory::CreateResult::created)
    return kShmLogAlreadyExists;  // an existing mapping is left alone
  uint8_t* view = server.mapping.Data();
  Store<uint32_t>(view, 0, kVersionWord);
  Store<int32_t>(view, kCapacityOffset, server.capacity);
  if (!server.drainRequest.Create(names[3]) || !server.drained.Create(names[4]) ||
      !server.lock.Create(names[1]) || !server.serverLock.Create(names[2])) {
    // Only what this call made is removed: the mapping, and whichever of the others it got to.
    const bool made[5] = {true, server.lock.IsOpen(), server.serverLock.IsOpen(),
                          server.drainRequest.IsOpen(), server.drained.IsOpen()};
    CloseObjects(server);
    for (int i = 0; i < 5; ++i)
      if (made[i]) PlatformSharedMemory::Unlink(names[i]);
    return kShmLogAlreadyExists;
  }
  return 0;
}

void ShmLogServerDrain(ShmLogServer& server, ShmLogReader reader, void* context) {
  if (server.lock.Lock(-1) != PlatformNamedMutex::LockResult::acquired) return;
  if (reader) reader(server, context);
  Store<int32_t>(server.mapping.Data(), kPendingOffset, 0);
  if (server.drainRequest.IsSet()) {
    server.drainRequest.Reset();
    server.drained.Set();
  }
  server.lock.Unlock();
}

void ShmLogServerClose(ShmLogServer& server) {
  std::string names[5];
  const bool owned = server.mapping.IsMapped();
  CloseObjects(server);
  if (owned &&
      ShmLogMakeObjectNames(server.baseName.empty() ? nullptr : server.baseName.c_str(), names))
    for (const std::string& name : names) PlatformSharedMemory::Unlink(name);
}
