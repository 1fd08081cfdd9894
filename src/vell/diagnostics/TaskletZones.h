// Profiling zones that follow tasklets. Every thread keeps a stack of open zone names per
// tasklet (keyed by the tasklet layer's serial id) and notices a tasklet switch at its next
// zone operation: it closes the old tasklet's zones in Telemetry and reopens the new one's.
// Names are held by pointer and must live as long as the process (literals; interned texts
// kept alive from Python).
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "NamedStdAllocator.h"
#include "ZorExport.h"
#include "ZorTelemetryHooks.h"

// The out-of-line paths: a switch to replay, a restart, a first use, a full stack, Telemetry.
ZOR_API void TaskletZoneEnterSlow(uint32_t flags, const char* name);
ZOR_API void TaskletZoneLeaveSlow(uint32_t flags);

namespace tasklet_zones_detail {

using ZoneStack = std::vector<const char*, NamedStdAllocator<const char*>>;
struct ZoneStackMap;

// One thread's zones. Constant-initialised and trivial, so that callers reach it without the
// thread-local wrapper call.
struct ThreadZones {
  uint64_t generation;
  unsigned long threadIdent;  // PyThread_get_thread_ident, asked once
  int64_t lastId;
  ZoneStackMap* map;
  ZoneStack* lastStack;  // the stack of lastId, once looked up
  // The tasklet layer's record of its scheduler's thread and of the tasklet running there.
  const unsigned long* runningThread;
  const int64_t* runningId;
};
// Initial-exec: a zone reads it twice, and the general model's lookup call costs more than
// the rest of a zone (the few bytes fit the static room the loader keeps for loaded modules).
ZOR_API extern constinit thread_local ThreadZones t_zones __attribute__((tls_model("initial-exec")));

// Bumped by a restart; a thread whose state is of an older generation starts again.
ZOR_API extern std::atomic<uint64_t> g_generation;

// The last tasklet's stack when this thread's zones are of the current generation, the
// running tasklet is still the last one seen and Telemetry is absent; null otherwise
// (and until that stack is looked up).
[[gnu::always_inline]] inline ZoneStack* UnchangedStack() {
  ThreadZones& zones = t_zones;
  // Of the current generation, the thread's record is set up (the tasklet layer's pointers).
  if (zones.generation != g_generation.load(std::memory_order_relaxed)) return nullptr;
  const bool onScheduler =
      __atomic_load_n(zones.runningThread, __ATOMIC_ACQUIRE) == zones.threadIdent;
  const int64_t current = onScheduler && *zones.runningId > 0 ? *zones.runningId : 0;
  if (current != zones.lastId || ZorTelemetryIsLoaded()) return nullptr;
  return zones.lastStack;
}

}  // namespace tasklet_zones_detail

// Enter: replay a switch, push, Telemetry enter. Leave: Telemetry leave, pop, replay a switch.
// Inline for the common case: nothing to replay, room in the stack, Telemetry absent.
inline void TaskletZoneEnter(uint32_t flags, const char* name) {
  tasklet_zones_detail::ZoneStack* stack = tasklet_zones_detail::UnchangedStack();
  if (stack && stack->size() != stack->capacity()) [[likely]] {
    stack->push_back(name);
    return;
  }
  TaskletZoneEnterSlow(flags, name);
}
inline void TaskletZoneLeave(uint32_t flags) {
  tasklet_zones_detail::ZoneStack* stack = tasklet_zones_detail::UnchangedStack();
  if (stack && !stack->empty()) [[likely]] {
    stack->pop_back();
    return;
  }
  TaskletZoneLeaveSlow(flags);
}

// The tasklet layer's switch hook: moves this thread's zones from the last tasklet seen to
// nextId's at once instead of at the next zone operation (prevId is what the caller saw leave;
// the thread's own record decides). Meant for the tasklet timer's switch callback; nothing
// calls it yet, and without it switches are followed at the next zone operation.
ZOR_API void VellTaskletZonesOnSwitch(int64_t prevId, int64_t nextId);

// Every thread starts again with no stacks and last id 0 (a further statistics registry).
ZOR_API void VellTaskletZonesRestart();

// The calling thread's open zone names of a tasklet, outermost first (for tests and reports).
ZOR_API uint32_t VellTaskletZoneDepth(int64_t taskletId);
ZOR_API const char* VellTaskletZoneAt(int64_t taskletId, uint32_t index);

class ZOR_API tmTaskletZone {
 public:
  tmTaskletZone(uint32_t flags, const char* name) : flags(flags) { TaskletZoneEnter(flags, name); }
  ~tmTaskletZone() { TaskletZoneLeave(flags); }
  tmTaskletZone(const tmTaskletZone&) = delete;
  tmTaskletZone& operator=(const tmTaskletZone&) = delete;

  uint32_t flags;
};
