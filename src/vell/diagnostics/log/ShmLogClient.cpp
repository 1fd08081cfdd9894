// The client half of the shared-memory log channel: attach, register channels, append
// records, wait for the server's drain.
//
// The mapping is written by another process, so every count read from it is checked before
// it indexes anything: a header that stops making sense detaches the channel.
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string_view>

#include "PlatformProcessFacts.h"
#include "ShmLog.h"
#include "ShmLogLayout.h"
#include "ZORMemory.h"
#include "ZorLog.h"
#include "ZorTime.h"

using namespace ShmLogLayout;

namespace {

constexpr uint32_t kSeverityByType[ZOR::kLogTypeCount] = {1, 32, 2, 4};
constexpr int32_t kDefaultWaitMs = 15'000;
constexpr size_t kFirstPieceLimit = 254;
constexpr size_t kFollowingPieceLimit = 250;
constexpr char kContinuationPrefix[] = "    ";

struct ShmLogClient {
  std::atomic<bool> attached{false};
  PlatformSharedMemory mapping;
  PlatformNamedMutex lock;
  PlatformNamedEvent drainRequest;
  PlatformNamedEvent drained;
  uint8_t processInfo[kRecordSize] = {};  // the announcement's description, offsets as in a record
  uint32_t sequence = 0;
  int32_t pid = 0;
};

// The client's operations run under this mutex: the start-up's listener serialises writers,
// but the flush at termination and the channels' mute test come from other paths.
std::mutex s_clientMutex;
ShmLogClient s_client;
std::atomic<int32_t> s_waitLimitMs{kDefaultWaitMs};

void DetachLocked() {
  s_client.attached.store(false);
  s_client.mapping.Close();
  s_client.drainRequest.Close();
  s_client.drained.Close();
  s_client.lock.Close();
}

// The locking rule: acquired (also from a dead owner) or the channel detaches.
bool AcquireLocked() {
  if (s_client.lock.Lock(s_waitLimitMs.load()) != PlatformNamedMutex::LockResult::acquired) {
    DetachLocked();
    return false;
  }
  if (!s_client.attached.load()) {
    s_client.lock.Unlock();
    return false;
  }
  return true;
}

// A server that shrank the object took the mapping's tail with it: touching it would fault.
bool MappingWholeLocked() {
  if (!s_client.mapping.Shrunk()) return true;
  DetachLocked();
  return false;
}

bool CheckedHeaderLocked(CheckedHeader& header) {
  if (!s_client.mapping.Shrunk() &&
      ReadHeader(s_client.mapping.Data(), s_client.mapping.Size(), header))
    return true;
  s_client.lock.Unlock();
  DetachLocked();
  return false;
}

// Asks the server to drain and waits for it; the mutex is held before and after.
bool WaitForDrainLocked() {
  s_client.drainRequest.Set();
  s_client.drained.Reset();
  s_client.lock.Unlock();
  const int32_t limit = s_waitLimitMs.load();
  if (!s_client.drained.Wait(limit) ||
      s_client.lock.Lock(limit) != PlatformNamedMutex::LockResult::acquired) {
    DetachLocked();
    return false;
  }
  return true;
}

bool AppendRecordLocked(uint8_t* record, size_t length) {
  Store<uint32_t>(record, kRecordSequence, s_client.sequence);
  if (!AcquireLocked()) return false;
  CheckedHeader header;
  if (!CheckedHeaderLocked(header)) return false;
  while (header.pending == header.capacity) {
    if (!WaitForDrainLocked()) return false;
    if (!CheckedHeaderLocked(header)) return false;
  }
  uint8_t* view = s_client.mapping.Data();
  Store<int32_t>(view, kPendingOffset, header.pending + 1);
  uint8_t* slot = Slot(view, header.pending);
  // The whole slot is rewritten, so a shorter record never carries an earlier one's bytes.
  memset(slot, 0, kRecordSize);
  memcpy(slot, record, length);
  Store<int32_t>(slot, kRecordPid, Load<int32_t>(record, kRecordPid));
  s_client.lock.Unlock();
  return true;
}

// Finds or adds the channel's entry and announces it; false drops the message.
bool RegisterChannelLocked(ZorLogChannel_t& channel) {
  const uint64_t facilityHash = ShmLogNameHash(channel.facility);
  const uint64_t objectHash = ShmLogNameHash(channel.object);
  if (!AcquireLocked()) return false;
  CheckedHeader header;
  if (!CheckedHeaderLocked(header)) return false;
  uint8_t* view = s_client.mapping.Data();
  int32_t index = 0;
  while (index < header.channelCount &&
         !(Load<uint64_t>(Entry(view, index), kEntryFacilityHash) == facilityHash &&
           Load<uint64_t>(Entry(view, index), kEntryObjectHash) == objectHash))
    ++index;
  channel.channelIndex = static_cast<int16_t>(index + 1);
  channel.serial = Load<int32_t>(view, kRegistrationsOffset);
  // The server's counter may be anything: it wraps rather than overflows.
  Store<uint32_t>(view, kRegistrationsOffset, static_cast<uint32_t>(channel.serial) + 1);
  if (index == header.channelCount) {
    if (header.channelCount == kMaxChannels) {
      channel.enabled = 0;
      s_client.lock.Unlock();
      return false;
    }
    Store<int16_t>(view, kChannelCountOffset, static_cast<int16_t>(header.channelCount + 1));
    uint8_t* entry = Entry(view, index);
    memset(entry, 0, kEntrySize);
    Store<uint64_t>(entry, kEntryFacilityHash, facilityHash);
    Store<uint64_t>(entry, kEntryObjectHash, objectHash);
    StoreText(entry, kEntryFacility, channel.facility, kMaxNameInTable);
    StoreText(entry, kEntryObject, channel.object, kMaxNameInTable);
  }
  const bool off = Load<int32_t>(Entry(view, index), kEntryOff) != 0;
  s_client.lock.Unlock();
  if (off) {
    channel.enabled = 0;
    return false;
  }
  uint8_t record[kRecordSize];
  memcpy(record, s_client.processInfo, kRecordSize);
  Store<int16_t>(record, kRecordChannel, channel.channelIndex);
  Store<int32_t>(record, kRecordKind, kKindAnnouncement);
  Store<int32_t>(record, kRecordSerial, channel.serial);
  Store<uint64_t>(record, kRecordCounter, ZorGetTimestamp());
  return AppendRecordLocked(record, kRecordSize);
}

// The channel's table entry when it has one; the server may have shrunk nothing, but the
// count is read again each time.
const uint8_t* RegisteredEntryLocked(const ZorLogChannel_t& channel) {
  if (channel.channelIndex <= 0 || !s_client.mapping.IsMapped()) return nullptr;
  const int16_t count = Load<int16_t>(s_client.mapping.Data(), kChannelCountOffset);
  if (channel.channelIndex > count || count > kMaxChannels) return nullptr;
  return Entry(s_client.mapping.Data(), channel.channelIndex - 1);
}

bool IsOwnEntryLocked(const ZorLogChannel_t& channel) {
  const uint8_t* entry = RegisteredEntryLocked(channel);
  return entry && Load<uint64_t>(entry, kEntryFacilityHash) == ShmLogNameHash(channel.facility) &&
         Load<uint64_t>(entry, kEntryObjectHash) == ShmLogNameHash(channel.object);
}

void AppendPiece(uint8_t* record, std::string_view prefix, std::string_view piece, bool cut) {
  char* text = reinterpret_cast<char*>(record + kRecordText);
  memset(text, 0, kRecordTextSize);
  if (!prefix.empty()) memcpy(text, prefix.data(), prefix.size());
  memcpy(text + prefix.size(), piece.data(), piece.size());
  size_t length = prefix.size() + piece.size();
  if (cut) text[length++] = '-';
  AppendRecordLocked(record, kRecordText + length + 1);
}

// Long texts go line by line, each line in pieces of at most 254 characters.
void AppendLines(uint8_t* record, std::string_view text) {
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    std::string_view prefix;
    size_t limit = kFirstPieceLimit;
    while (!line.empty()) {
      if (!s_client.attached.load()) return;
      const bool cut = line.size() > limit;
      const size_t take = cut ? limit - 1 : line.size();
      AppendPiece(record, prefix, line.substr(0, take), cut);
      line.remove_prefix(take);
      prefix = kContinuationPrefix;
      limit = kFollowingPieceLimit;
    }
  }
}

}  // namespace

uint32_t ShmLogSeverityForLogType(ZOR::LogType type) {
  return static_cast<uint32_t>(type) < ZOR::kLogTypeCount ? kSeverityByType[type] : 0;
}

ZOR::LogType ShmLogTypeForSeverity(uint32_t flags) {
  switch (flags & 0xFF) {
    case 2:
      return ZOR::LOGTYPE_WARN;
    case 4:
    case 8:
      return ZOR::LOGTYPE_ERR;
    case 32:
      return ZOR::LOGTYPE_NOTICE;
    default:
      return ZOR::LOGTYPE_INFO;
  }
}

uint64_t ShmLogNameHash(const char* name) {
  uint64_t hash = 0;
  for (size_t i = 0; name && name[i] && i < kMaxNameHashed; ++i) {
    const auto c = static_cast<int8_t>(name[i] & ~0x20);
    hash = hash * 32 + static_cast<uint64_t>(static_cast<int64_t>(c)) - 65;
  }
  return hash;
}

void ShmLogSetWaitLimit(int32_t milliseconds) {
  s_waitLimitMs.store(milliseconds);
}

namespace {

int32_t AttachLocked(void* moduleHandle, const std::string (&names)[5], std::string* refusal) {
  DetachLocked();
  if (!s_client.mapping.Open(names[0])) {
    *refusal = PlatformSharedMemory::LastRefusal();
    return -1;
  }

  const void* module = moduleHandle ? moduleHandle : reinterpret_cast<const void*>(&ShmLogAttach);
  uint8_t* info = s_client.processInfo;
  memset(info, 0, kRecordSize);
  s_client.pid = static_cast<int32_t>(getpid());
  StoreText(info, kInfoComputer, PlatformComputerName().c_str(), kInfoComputerSize - 1);
  StoreText(info, kInfoExecutable, PlatformExecutablePath().c_str(), kInfoPathSize - 1);
  Store<int32_t>(info, kInfoPid, s_client.pid);
  Store<uint32_t>(info, kInfoModule, static_cast<uint32_t>(PlatformLibraryBaseOf(module)));
  StoreText(info, kInfoLibrary, PlatformLibraryPathOf(module).c_str(), kInfoPathSize - 1);
  Store<uint64_t>(info, kInfoAttachCounter, ZorGetTimestamp());

  CheckedHeader header;
  const uint8_t* view = s_client.mapping.Data();
  if (s_client.mapping.Size() < kHeaderSize || Load<uint16_t>(view, kVersionOffset) != kVersion ||
      !ReadHeader(view, s_client.mapping.Size(), header)) {
    DetachLocked();
    return -2;
  }
  if (!s_client.drainRequest.Open(names[3]) || !s_client.drained.Open(names[4]) ||
      !s_client.lock.Open(names[1])) {
    *refusal = PlatformSharedMemory::LastRefusal();
    DetachLocked();
    return -3;
  }
  s_client.attached.store(true);
  return 0;
}

}  // namespace

int32_t ShmLogAttach(void* moduleHandle, const char* baseName) {
  std::string names[5];
  if (!ShmLogMakeObjectNames(baseName, names)) return -1;
  std::string refusal;
  int32_t result;
  {
    std::lock_guard<std::mutex> guard(s_clientMutex);
    result = AttachLocked(moduleHandle, names, &refusal);
  }
  // Told once detached, so the line cannot come back through this channel.
  if (!refusal.empty())
    ZOR::LogFuncChannel(ZorGetDefaultLogChannel(), ZOR::LOGTYPE_ERR, 0, "%s", refusal.c_str());
  return result;
}

bool ShmLogIsAttached() {
  return s_client.attached.load();
}

void ShmLogWrite(ZorLogChannel_t& channel, uint32_t flags, const char* text) {
  if (!text || !s_client.attached.load()) return;
  std::lock_guard<std::mutex> guard(s_clientMutex);
  if (!s_client.attached.load() || !MappingWholeLocked()) return;
  if (channel.channelIndex == 0 && !RegisterChannelLocked(channel)) return;
  // A channel registered with an earlier server (before a detach and a new attach) finds
  // another table: it registers again rather than write under someone else's entry.
  if (channel.channelIndex <= kMaxChannels && !IsOwnEntryLocked(channel)) {
    channel.channelIndex = 0;
    if (!RegisterChannelLocked(channel)) return;
  }
  // A channel that found the table full has no entry: it writes nothing.
  const uint8_t* entry = RegisteredEntryLocked(channel);
  if (!entry || (Load<uint32_t>(entry, kEntryMuted) & flags) != 0) return;

  uint8_t record[kRecordSize] = {};
  Store<int16_t>(record, kRecordChannel, channel.channelIndex);
  Store<int32_t>(record, kRecordKind, kKindText);
  Store<int32_t>(record, kRecordSerial, channel.serial);
  Store<uint32_t>(record, kRecordSeverity, flags);
  Store<int32_t>(record, kRecordPid, s_client.pid);
  Store<uint64_t>(record, kRecordCounter, ZorGetTimestamp());
  ++s_client.sequence;

  const size_t length = strlen(text);
  if (length <= kFirstPieceLimit - 1) {
    memcpy(record + kRecordText, text, length);
    AppendRecordLocked(record, kRecordText + length + 2);
    return;
  }
  AppendLines(record, std::string_view(text, length));
}

void ShmLogFlush() {
  std::lock_guard<std::mutex> guard(s_clientMutex);
  if (!s_client.attached.load() || !AcquireLocked()) return;
  CheckedHeader header;
  if (!CheckedHeaderLocked(header)) return;
  if (header.pending != 0 && !WaitForDrainLocked()) return;
  s_client.lock.Unlock();
}

void ShmLogDetach() {
  std::lock_guard<std::mutex> guard(s_clientMutex);
  DetachLocked();
}

bool ShmLogChannelMuted(const ZorLogChannel_t& channel, uint32_t flags) {
  std::lock_guard<std::mutex> guard(s_clientMutex);
  if (!MappingWholeLocked()) return false;
  const uint8_t* entry = RegisteredEntryLocked(channel);
  return entry && (Load<uint32_t>(entry, kEntryMuted) & flags) != 0;
}
