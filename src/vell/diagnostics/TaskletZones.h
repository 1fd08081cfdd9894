// Profiling zones that follow tasklets. Every thread keeps a stack of open zone names per
// tasklet (keyed by the tasklet layer's serial id) and notices a tasklet switch at its next
// zone operation: it closes the old tasklet's zones in Telemetry and reopens the new one's.
// Names are held by pointer and must live as long as the process (literals; interned texts
// kept alive from Python).
#pragma once

#include <cstdint>

#include "ZorExport.h"

// Enter: replay a switch, push, Telemetry enter. Leave: Telemetry leave, pop, replay a switch.
ZOR_API void TaskletZoneEnter(uint32_t flags, const char* name);
ZOR_API void TaskletZoneLeave(uint32_t flags);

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
