#include "diagnostics/TaskletZones.h"

#include <Python.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "NamedStdAllocator.h"
#include "PyStacklessHost.h"
#include "ZORMemory.h"
#include "ZorTelemetry.h"
#include "python/VellPyErrors.h"

namespace tasklet_zones_detail {

struct ZoneStackMap : std::map<int64_t, ZoneStack, std::less<>,
                               NamedStdAllocator<std::pair<const int64_t, ZoneStack>>> {
  using map::map;
};

constinit thread_local ThreadZones t_zones __attribute__((tls_model("initial-exec"))) = {};
std::atomic<uint64_t> g_generation{1};

}  // namespace tasklet_zones_detail

namespace {

using tasklet_zones_detail::g_generation;
using tasklet_zones_detail::t_zones;
using tasklet_zones_detail::ThreadZones;
using tasklet_zones_detail::ZoneStack;
using tasklet_zones_detail::ZoneStackMap;

constexpr size_t kReservedDepth = 32;

// The maps live for the process; kept reachable here once their thread has ended.
std::mutex& MapsMutex() {
  static std::mutex* s_mutex = new std::mutex;
  return *s_mutex;
}
std::vector<ZoneStackMap*>& AllMaps() {
  static auto* s_maps = new std::vector<ZoneStackMap*>;
  return *s_maps;
}

// The tasklet running on this thread; a thread without tasklets is its own tasklet 0. Read
// without a call: two calls across libraries for every zone operation were half its cost.
int64_t CurrentTaskletId(const ThreadZones& zones) {
  const int64_t id = PyStackless_CurrentIdOn(zones.threadIdent);
  return id < 0 ? 0 : id;
}

// The thread's first zone operation (or its first under a new generation): a fresh map.
[[gnu::noinline]] void StartThreadZones(ThreadZones& zones, uint64_t generation) {
  {
    zones.generation = generation;
    zones.threadIdent = PyThread_get_thread_ident();
    zones.lastId = 0;
    zones.lastStack = nullptr;
    zones.runningThread = &PyStackless_Running.threadId;
    zones.runningId = &PyStackless_Running.currentId;
    void* memory = ZORMallocWithTracking(sizeof(ZoneStackMap), "ZorStatistics/taskletZoneStackMap",
                                         __FILE__, __LINE__);
    zones.map = new (memory) ZoneStackMap(NamedStdAllocator<std::pair<const int64_t, ZoneStack>>(
        "ZorStatistics/taskletZoneStackMap"));
    std::lock_guard lock(MapsMutex());
    AllMaps().push_back(zones.map);
  }
}

[[gnu::always_inline]] inline ThreadZones& Zones() {
  ThreadZones& zones = t_zones;
  const uint64_t generation = g_generation.load(std::memory_order_relaxed);
  if (zones.generation != generation) [[unlikely]]
    StartThreadZones(zones, generation);
  return zones;
}

// A copy of the running tasklet's "context" when it is a str; only with the interpreter lock.
const char* TaskletContextCopy() {
  if (!Py_IsInitialized() || !PyGILState_Check()) return nullptr;
  PyObject* tasklet = PyStackless_GetCurrent();
  if (!tasklet) return nullptr;
  const char* copy = nullptr;
  const VellPyErrorKeeper pending;  // what the attribute read raises is dropped
  PyObject* context = PyObject_GetAttrString(tasklet, "context");
  if (context && PyUnicode_Check(context)) {
    Py_ssize_t length = 0;
    if (const char* text = PyUnicode_AsUTF8AndSize(context, &length)) {
      char* kept = static_cast<char*>(ZORMallocWithTracking(static_cast<size_t>(length) + 1,
                                                            "Tasklet context", __FILE__, __LINE__));
      if (kept) {
        std::memcpy(kept, text, static_cast<size_t>(length) + 1);
        copy = kept;
      }
    }
  }
  Py_XDECREF(context);
  Py_DECREF(tasklet);
  return copy;
}

ZoneStack& StackOf(ThreadZones& zones, int64_t id) {
  auto found = zones.map->find(id);
  if (found != zones.map->end()) return found->second;
  ZoneStack& stack =
      zones.map->try_emplace(id, ZoneStack::allocator_type("zoneStack")).first->second;
  stack.reserve(kReservedDepth);
  if (const char* context = TaskletContextCopy()) stack.push_back(context);
  return stack;
}

void TelemetryEnter(ZorTelemetryApi* api, uint32_t flags, const char* name) {
  static uint32_t s_site;
  api->enterZone(flags, 0, __FILE__, &s_site, __LINE__, "%s", name);
}

// Closes the old tasklet's zones in Telemetry and reopens the new one's, outermost first.
void Switch(ThreadZones& zones, int64_t oldId, int64_t newId) {
  ZoneStack& oldStack = StackOf(zones, oldId);
  ZoneStack& newStack = StackOf(zones, newId);
  if (ZorTelemetryApi* api = g_zorTelemetryApi.load(std::memory_order_acquire)) {
    for (size_t i = 0; i < oldStack.size(); ++i) api->leaveZone(kZorTelemetryCapturePython);
    for (const char* name : newStack) TelemetryEnter(api, kZorTelemetryCapturePython, name);
  }
  zones.lastId = newId;
  zones.lastStack = &newStack;
}

// The stack of the running tasklet; the last one's is kept at hand.
ZoneStack& CurrentStack(ThreadZones& zones, int64_t current) {
  if (zones.lastId == current && zones.lastStack) [[likely]]
    return *zones.lastStack;
  if (zones.lastId == current) {
    zones.lastStack = &StackOf(zones, current);
    return *zones.lastStack;
  }
  return StackOf(zones, current);
}

}  // namespace

void TaskletZoneEnterSlow(uint32_t flags, const char* name) {
  ThreadZones& zones = Zones();
  const int64_t current = CurrentTaskletId(zones);
  if (zones.lastId != current) Switch(zones, zones.lastId, current);
  CurrentStack(zones, current).push_back(name);
  if (ZorTelemetryApi* api = g_zorTelemetryApi.load(std::memory_order_acquire)) [[unlikely]]
    TelemetryEnter(api, flags, name);
}

void TaskletZoneLeaveSlow(uint32_t flags) {
  if (ZorTelemetryApi* api = g_zorTelemetryApi.load(std::memory_order_acquire)) [[unlikely]]
    api->leaveZone(flags);
  ThreadZones& zones = Zones();
  const int64_t current = CurrentTaskletId(zones);
  ZoneStack& stack = CurrentStack(zones, current);
  if (!stack.empty()) stack.pop_back();
  if (zones.lastId != current) Switch(zones, zones.lastId, current);
}

void VellTaskletZonesOnSwitch(int64_t prevId, int64_t nextId) {
  ThreadZones& zones = Zones();
  (void)prevId;  // the thread's own record of the last tasklet is what its zones were left in
  if (nextId < 0) nextId = 0;
  if (zones.lastId != nextId) Switch(zones, zones.lastId, nextId);
}

void VellTaskletZonesRestart() {
  g_generation.fetch_add(1, std::memory_order_relaxed);
}

uint32_t VellTaskletZoneDepth(int64_t taskletId) {
  ThreadZones& zones = Zones();
  auto found = zones.map->find(taskletId);
  return found == zones.map->end() ? 0 : static_cast<uint32_t>(found->second.size());
}

const char* VellTaskletZoneAt(int64_t taskletId, uint32_t index) {
  ThreadZones& zones = Zones();
  auto found = zones.map->find(taskletId);
  if (found == zones.map->end() || index >= found->second.size()) return nullptr;
  return found->second[index];
}
