// Resource loading: the resource manager with its two work queues, the keyed object cache, the
// object recycler, the background-call runner and the resource-loading start-up.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "IRoot.h"
#include "IVellCallbackMan.h"
#include "IVellThreadMonitor.h"
#include "ZorExport.h"

// Queue indices of the resource manager.
inline constexpr int32_t VELL_QUEUE_MAIN_THREAD = 0;  // drained on the main thread each frame
inline constexpr int32_t VELL_QUEUE_BACKGROUND = 1;   // VeCallbackMan's workers

class IVellResource;

// Makes the resources of "dynamic:/name/argument" paths for one name; owned by the resource
// manager once registered.
class IVellDynamicResourceConstructor {
 public:
  virtual ~IVellDynamicResourceConstructor() = default;
  // A new resource with one reference, or null.
  virtual IVellResource* Construct(const wchar_t* argument) = 0;
};

// Told by GetResourceW about the resource it hands out.
class IVellResourceListener {
 public:
  // A new resource, before it is initialised.
  virtual void OnResourceCreated(IVellResource* resource) = 0;
  // Served from the cache.
  virtual void OnResourceFound(IVellResource* resource) = 0;

 protected:
  ~IVellResourceListener() = default;
};

class IVellResMan : public IRoot {
 public:
  VELL_INTERFACE_ID(IVellResMan)

  // True on the thread that ran the resource manager's initialisation.
  virtual bool IsMainThread() = 0;
  // Forwards to Add of that queue; false, with nothing queued, when the queue does not exist.
  virtual bool AddToQueue(int32_t queue, VellCallbackFunction callback, void* context,
                          int32_t flags, int32_t* id) = 0;
  // A running call is waited for.
  virtual void CancelFromQueue(int32_t queue, int32_t id) = 0;
  // Calls ever added to the queue; 0 when it does not exist.
  virtual uint32_t GetTotalAddedToQueue(int32_t queue) = 0;
  virtual bool RunMainThreadQueue() = 0;
  virtual void SuspendQueue(int32_t queue) = 0;
  virtual void ResumeQueue(int32_t queue) = 0;
  virtual void SetUrgentResourceLoads(bool enable) = 0;
  virtual bool GetUrgentResourceLoads() = 0;
  // Waits (up to about a second) while the bytes would not fit the budget.
  virtual void ReserveBackgroundLoadMemory(uint32_t bytes) = 0;
  virtual void ReleaseBackgroundLoadMemory(uint32_t bytes) = 0;
  virtual uint32_t GetPendingLoads() = 0;
  virtual uint32_t GetPendingPrepares() = 0;
  // The shared resource of a path (ex: an additional extension, appended to the path's own for
  // the factory and to the cache key): the one alive or cached, else a new one. On success *out
  // holds the iid interface with one reference.
  virtual bool GetResourceW(const std::wstring& path, const std::wstring& ex, const Ve::IID& iid,
                            void** out, IVellResourceListener* listener) = 0;
  // GetResourceW for UTF-8 texts.
  virtual bool GetResource(const std::string& path, const std::string& ex, const Ve::IID& iid,
                           void** out, IVellResourceListener* listener) = 0;
  // Takes ownership; a different constructor under the name is destroyed.
  virtual void RegisterDynamicResourceConstructor(const wchar_t* name,
                                                  IVellDynamicResourceConstructor* constructor) = 0;
  virtual void UnregisterDynamicResourceConstructor(const wchar_t* name) = 0;
  // A fresh graph from the file's cached builder (read and parsed on a miss), one reference
  // for the caller; null on failure, logged. May yield the calling tasklet.
  virtual IRoot* LoadObjectW(const wchar_t* path, bool skipInitialize) = 0;
  // LoadObjectW for a UTF-8 path.
  virtual IRoot* LoadObject(const char* path, bool skipInitialize) = 0;
  // Black for ".black" exactly, else YAML; false when nothing was written.
  virtual bool SaveObjectW(IRoot* object, const wchar_t* path) = 0;
  // SaveObjectW for a UTF-8 path.
  virtual bool SaveObject(IRoot* object, const char* path) = 0;

 protected:
  ~IVellResMan() = default;
};

// The keyed registry of objects with a memory-bounded cache behind it. Objects are held weakly;
// when the last outside reference of a cacheable entry's object goes, the cache may keep it
// (counted by its ICacheable size) until a later lookup hands it out again or the budget evicts
// it, cached longest ago first. Main thread only.
class IMotherLode : public IRoot {
 public:
  VELL_INTERFACE_ID(IMotherLode)

  // False when the object is null or takes no weak references. Before Start: true, nothing
  // stored. A registered key keeps its object unless replace is set.
  virtual bool Insert(std::wstring_view key, IRoot* object, bool replace, bool* inserted,
                      int32_t cacheable) = 0;
  virtual bool Contains(std::wstring_view key) = 0;
  // 1 with *out null: no such key; 1 with *out set: a live object; 2: revived from the cache;
  // 0: the object lacks the interface. *out arrives locked.
  virtual int32_t Lookup(std::wstring_view key, const Ve::IID& iid, void** out, int32_t flags) = 0;
  // Trims at once.
  virtual void SetMaxMemUsage(int32_t bytes) = 0;
  virtual int32_t GetMaxMemUsage() = 0;
  virtual void GetStats(int32_t* cachedCount, int32_t* liveCount, int32_t* memUsage) = 0;
  virtual void Start() = 0;
  // Clears the cache and ends its per-frame work.
  virtual void Stop() = 0;
  virtual bool Delete(std::wstring_view key) = 0;

 protected:
  ~IMotherLode() = default;
};

class IVellObjectRecycler : public IRoot {
 public:
  VELL_INTERFACE_ID(IVellObjectRecycler)

  // On success *out holds the instance with one reference for the caller; null on failure.
  // Paths are normalised into keys; copy keys are taken as given.
  virtual bool RecycleOrLoad(const wchar_t* path, IRoot** out) = 0;
  virtual bool RecycleOrCopy(const wchar_t* key, IRoot* source, IRoot** out) = 0;
  // Perform housekeeping, potentially releasing instances held onto for recycling purposes.
  virtual void Update(int64_t simTime) = 0;
  // Forgets every pooled instance, every watch and the request history.
  virtual void Clear() = 0;

 protected:
  ~IVellObjectRecycler() = default;
};

// Work for a worker thread: Execute runs once.
class IVellResManBackgroundCall {
 public:
  virtual void Execute() = 0;

 protected:
  ~IVellResManBackgroundCall() = default;
};

// Runs blocking work off the main thread while the calling tasklet waits. Where the tasklet may
// not block (the main tasklet, a block trap, no tasklets) the call runs here and the answer is
// true. Otherwise a worker runs it and the completion comes back through the main-thread queue;
// false when the waiting tasklet was interrupted: the exception stays set and the work has
// either not run or has finished. A null call only passes through both queues (a fence with
// flag 2).
ZOR_API bool VellResManBackgroundCall(IVellResManBackgroundCall* call, int32_t flags);

// The singletons, null until VellInitializeResourceLoading ran.
ZOR_API extern IVellResMan* VeResMan;
ZOR_API extern IMotherLode* VeMotherLode;
ZOR_API extern IVellObjectRecycler* VeObjectRecycler;
ZOR_API extern IVellCallbackMan* VeCallbackMan;

// Creates and publishes the resource-loading singletons and starts the worker threads; false
// when the callback manager or the cache could not be made.
ZOR_API bool VellInitializeResourceLoading();
// Stops both object caches (the mother lode and the resource manager's builder cache): what
// they hold is released now and nothing is kept afterwards. Run by the module's unload while
// the interpreter still exists, since a cached object may hold Python objects.
ZOR_API void VellStopResourceCaches();
