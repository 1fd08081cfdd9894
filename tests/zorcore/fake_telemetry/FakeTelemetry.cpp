// Records calls in a fixed array with an atomic cursor: hooks arrive from every thread and
// from inside the allocator, so recording must neither lock nor allocate.
#include "FakeTelemetry.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <unistd.h>

#include "ZorTelemetry.h"

// Fills a ZorTelemetryApi table with functions that note their arguments as events. Each hook
// claims and fills a slot through Record, then calls Publish to move the count that the reader
// exports go by. Open can also write a file or fail on request, and Startup returns what the last
// reset chose. Reset does not wait for running hooks, so call it while none are active. C linkage
// keeps the exported names unmangled for dlsym.
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr uint32_t kCapacity = 1 << 16;
FakeTelemetryEvent s_events[kCapacity];
// s_count hands out slots to writers; s_published is the count readers load.
std::atomic<uint32_t> s_count{0};
std::atomic<uint32_t> s_published{0};
int32_t s_startupResult = 0;

// Codes the fake returns from open, as a real library would give its own.
constexpr int32_t kOpenUnreachable = 2;
constexpr int32_t kOpenWriteFailed = 5;

// The atomic add gives concurrent callers different slots. Once all 65536 are taken the event is
// dropped and the result is null, though s_count keeps rising.
FakeTelemetryEvent* Record(FakeTelemetryCall call, const void* object = nullptr,
                           uint64_t number = 0, int32_t kind = 0, const char* text = nullptr) {
  uint32_t slot = s_count.fetch_add(1, std::memory_order_relaxed);
  if (slot >= kCapacity) return nullptr;
  FakeTelemetryEvent& event = s_events[slot];
  event.call = call;
  event.kind = kind;
  event.object = object;
  event.number = number;
  // Slots are reused after a reset, so an old plot value must be cleared here.
  event.value = 0;
  event.thread = static_cast<uint64_t>(gettid());
  // Cuts text to 159 characters plus the terminator and stores null as empty. Going through "%s"
  // keeps percent signs in the text from being read as a format.
  std::snprintf(event.text, sizeof event.text, "%s", text ? text : "");
  return &event;
}

void Publish() {
  // The release store pairs with the acquire load in FakeTelemetryCount: a reader that loads this
  // value also sees what this thread wrote before it.
  s_published.store(s_count.load(std::memory_order_relaxed), std::memory_order_release);
}

// The 0 tells the compiler to check only the format string, since a va_list's arguments cannot be
// checked.
[[gnu::format(printf, 3, 0)]] void RecordFormatted(FakeTelemetryCall call, int32_t kind,
                                                   const char* format, va_list args) {
  char text[sizeof(FakeTelemetryEvent::text)];
  std::vsnprintf(text, sizeof text, format, args);
  Record(call, nullptr, 0, kind, text);
  Publish();
}

int32_t Startup() {
  Record(FakeTelemetryCall::startup);
  Publish();
  return s_startupResult;
}

// Mode 2 writes a capture file named by server; any other mode "connects" unless the server
// is named "unreachable".
int32_t Open(const char* application, const char*, const char* server, int32_t mode, uint16_t port,
             uint32_t, uint32_t) {
  // Recorded before the outcome is known, so failed opens show up too. Of application only the
  // address is kept, not its characters.
  Record(FakeTelemetryCall::open, application, port, mode, server);
  Publish();
  if (mode == kZorTelemetryModeFile) {
    FILE* file = std::fopen(server, "wb");
    if (file == nullptr) return kOpenWriteFailed;
    std::fputs("fake telemetry capture\n", file);
    std::fclose(file);
    return 0;
  }
  return std::strcmp(server, "unreachable") == 0 ? kOpenUnreachable : 0;
}

void Close() {
  Record(FakeTelemetryCall::close);
  Publish();
}
void Tick() {
  Record(FakeTelemetryCall::tick);
  Publish();
}

// Positions count from 1: the format is the sixth parameter and its arguments start at the
// seventh.
[[gnu::format(printf, 6, 7)]] void Message(uint32_t, uint32_t kind, const char*, uint32_t*, int32_t,
                                           const char* format, ...) {
  va_list args;
  va_start(args, format);
  RecordFormatted(FakeTelemetryCall::message, static_cast<int32_t>(kind), format, args);
  va_end(args);
}

[[gnu::format(printf, 6, 7)]] void EnterZone(uint32_t mask, uint32_t, const char*, uint32_t*,
                                             int32_t, const char* format, ...) {
  va_list args;
  va_start(args, format);
  RecordFormatted(FakeTelemetryCall::enterZone, static_cast<int32_t>(mask), format, args);
  va_end(args);
}

// The mask goes into number here but into kind in EnterZone, so pairing the two means comparing
// different fields.
void LeaveZone(uint32_t mask) {
  Record(FakeTelemetryCall::leaveZone, nullptr, mask);
  Publish();
}
void SetCaptureMask(uint32_t mask) {
  Record(FakeTelemetryCall::setCaptureMask, nullptr, mask);
  Publish();
}

void BeginTimeSpan(uint32_t, int64_t id, uint32_t, const char*, uint32_t*, int32_t,
                   const char* label, uint32_t*) {
  // A negative id wraps: -1 is stored as 18446744073709551615, and casting back to int64_t
  // restores it.
  Record(FakeTelemetryCall::beginTimeSpan, nullptr, static_cast<uint64_t>(id), 0, label);
  Publish();
}

void EndTimeSpan(uint32_t, int64_t id, uint32_t, const char*, uint32_t*, int32_t) {
  Record(FakeTelemetryCall::endTimeSpan, nullptr, static_cast<uint64_t>(id));
  Publish();
}

void NameLock(const void* lock, const char* name) {
  Record(FakeTelemetryCall::nameLock, lock, 0, 0, name);
  Publish();
}
// number holds the id being named; the event's thread field holds the caller, which may be another
// thread.
void NameThread(uint32_t id, const char* name) {
  Record(FakeTelemetryCall::nameThread, nullptr, id, 0, name);
  Publish();
}
void LockTry(const void* lock, const char* file, int32_t line) {
  Record(FakeTelemetryCall::lockTry, lock, 0, line, file);
  Publish();
}
void LockAcquired(const void* lock, const char* file, int32_t line) {
  Record(FakeTelemetryCall::lockAcquired, lock, 0, line, file);
  Publish();
}
void LockReleased(const void* lock) {
  Record(FakeTelemetryCall::lockReleased, lock);
  Publish();
}

// The address is only stored, not read through, so it may be compared after the block is gone. The
// file name is not kept.
void Alloc(const void* ptr, uint64_t size, const char* tag, const char*, int32_t line) {
  Record(FakeTelemetryCall::alloc, ptr, size, line, tag);
  Publish();
}

void Free(const void* ptr) {
  Record(FakeTelemetryCall::free, ptr);
  Publish();
}

void Plot(int32_t kind, float value, const char* name) {
  // Record gives null when the array is full. The value must be set before Publish makes the event
  // visible.
  if (FakeTelemetryEvent* event = Record(FakeTelemetryCall::plot, nullptr, 0, kind, name))
    event->value = value;
  Publish();
}

// The initializers are positional, so their order must match the fields of ZorTelemetryApi.
ZorTelemetryApi s_api = {
    kZorTelemetryApiVersion,
    sizeof(ZorTelemetryApi),
    Startup,
    Open,
    Close,
    Tick,
    Message,
    EnterZone,
    LeaveZone,
    SetCaptureMask,
    BeginTimeSpan,
    EndTimeSpan,
    NameLock,
    NameThread,
    LockTry,
    LockAcquired,
    LockReleased,
    Alloc,
    Free,
    Plot,
};

}  // namespace

FAKE_EXPORT ZorTelemetryApi* tmGetApi() {
  return &s_api;
}

// Forgets every recorded call and sets what the next startup returns.
FAKE_EXPORT void FakeTelemetryReset(int32_t startupResult) {
  s_startupResult = startupResult;
  // Only the counters go back to zero; old events stay in the array until new calls overwrite
  // them.
  s_count.store(0, std::memory_order_relaxed);
  s_published.store(0, std::memory_order_release);
}

// Events fully written so far (a writer racing with the reader may be left out).
FAKE_EXPORT uint32_t FakeTelemetryCount() {
  uint32_t count = s_published.load(std::memory_order_acquire);
  // Dropped calls are counted as well, so after 70000 calls this still returns 65536.
  return count < kCapacity ? count : kCapacity;
}

FAKE_EXPORT const FakeTelemetryEvent* FakeTelemetryEventAt(uint32_t index) {
  // The pointer leads into the shared array, so its contents can change once a reset lets the slot
  // be reused.
  return index < FakeTelemetryCount() ? &s_events[index] : nullptr;
}
