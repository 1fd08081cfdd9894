// Resource loading: the resource manager, the keyed object cache, the object recycler, the
// callback manager with its worker threads, the background-call runner and the thread monitor.
#pragma once

#include <cstdint>

#include "IRoot.h"
#include "ZorExport.h"

class IVellResMan : public IRoot {
 public:
  VELL_INTERFACE_ID(IVellResMan)

  // True on the thread that ran the resource manager's initialisation.
  virtual bool IsMainThread() = 0;

 protected:
  ~IVellResMan() = default;
};

// The keyed object cache.
class IMotherLode : public IRoot {
 public:
  VELL_INTERFACE_ID(IMotherLode)

  virtual void Start() = 0;
  // Clears the cache and ends its per-frame work.
  virtual void Stop() = 0;

 protected:
  ~IMotherLode() = default;
};

class IVellObjectRecycler : public IRoot {
 public:
  VELL_INTERFACE_ID(IVellObjectRecycler)

  // Perform housekeeping, potentially releasing instances held onto for recycling purposes.
  virtual void Update(int64_t simTime) = 0;

 protected:
  ~IVellObjectRecycler() = default;
};

using VellCallbackFunction = void (*)(void* context);

// Add flags.
inline constexpr uint8_t VELL_CALLBACK_URGENT = 1;  // runs before the normal calls
inline constexpr uint8_t VELL_CALLBACK_FENCE = 2;   // runs once every worker has passed it

// A queue of calls run by worker threads.
class IVellCallbackMan : public IRoot {
 public:
  VELL_INTERFACE_ID(IVellCallbackMan)

  // Queues a call; ids are sequential, stored in *id (when given) before any worker sees it.
  virtual bool Add(VellCallbackFunction callback, void* context, uint8_t flags, int32_t* id) = 0;
  // A queued call is removed; one that a worker is running is waited for.
  virtual void Cancel(int32_t id) = 0;
  virtual void Start() = 0;
  virtual void Stop() = 0;
  // Runs at most one queued call on the calling thread; true when one ran.
  virtual bool RunOne() = 0;
  virtual int32_t GetPendingCount() = 0;
  // At most 32; 0 runs one worker. Takes effect at the next Start.
  virtual uint32_t SetThreadCount(uint32_t count) = 0;

 protected:
  ~IVellCallbackMan() = default;
};

// Work for a worker thread: Execute runs once.
class IVellResManBackgroundCall {
 public:
  virtual void Execute() = 0;

 protected:
  ~IVellResManBackgroundCall() = default;
};

class VellResManBackgroundCall {
 public:
  // Where the calling tasklet may block, a worker runs the call's Execute while the tasklet
  // waits; otherwise it runs at once on the calling thread. False when the waiting tasklet was
  // killed: the call was then cancelled, or waited for when a worker had already started it.
  ZOR_API static bool Run(IVellResManBackgroundCall* call, uint8_t flags);
};

// Thread statuses of the thread monitor.
enum VellThreadStatus : int32_t {
  VELL_THREAD_IDLE = 0,
  VELL_THREAD_WORKING = 1,
  VELL_THREAD_LOADING_FROM_DISK = 2,
  VELL_THREAD_DOWNLOADING = 3,
};

// Sets the calling thread's status for its lifetime, then restores the previous one.
class ThreadStatusScope {
 public:
  ZOR_API explicit ThreadStatusScope(int32_t status);
  ZOR_API ~ThreadStatusScope();
  ThreadStatusScope(const ThreadStatusScope&) = delete;
  ThreadStatusScope& operator=(const ThreadStatusScope&) = delete;

 private:
  int32_t m_previous;
};
// The calling thread's status (idle until a scope sets it).
ZOR_API int32_t VellGetThreadStatus();

// The singletons, null until VellInitializeResourceLoading ran.
ZOR_API extern IVellResMan* VeResMan;
ZOR_API extern IMotherLode* VeMotherLode;
ZOR_API extern IVellObjectRecycler* VeObjectRecycler;
ZOR_API extern IVellCallbackMan* VeCallbackMan;

// Creates and publishes the resource-loading singletons and starts the worker threads.
ZOR_API void VellInitializeResourceLoading();
