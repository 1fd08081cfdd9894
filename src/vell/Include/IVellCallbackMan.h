// The callback manager's interface: native calls queued from any thread and run, urgent ones
// first, by worker threads or one at a time by a thread that asks for them.
#pragma once

#include <cstdint>

#include "IRoot.h"

using VellCallbackFunction = void (*)(void* context);

// Add flags.
inline constexpr uint8_t VELL_CALLBACK_URGENT = 1;  // queued ahead of the normal calls
inline constexpr uint8_t VELL_CALLBACK_FENCE = 2;   // runs once every worker has passed it

class IVellCallbackMan : public IRoot {
 public:
  VELL_INTERFACE_ID(IVellCallbackMan)

  // Queues a call; *id (when given) is stored, atomically, before any worker can see the call.
  // Ids are positive and never 0.
  virtual bool Add(VellCallbackFunction callback, void* context, uint8_t flags, int32_t* id) = 0;
  // A queued call is removed; one that a worker runs is waited for (not by the call itself).
  virtual void Cancel(int32_t id) = 0;
  virtual void Start() = 0;
  virtual void Suspend() = 0;
  virtual void Resume() = 0;
  virtual bool IsSuspended() = 0;
  // Hooks for derived managers: after each worker pass, and before each main-thread call the
  // resource manager runs.
  virtual void OnWorkerPass() = 0;
  virtual void OnMainThreadUpdate() = 0;
  // Ends and joins the workers; queued calls stay queued.
  virtual void Stop() = 0;
  // Runs at most one queued call on the calling thread; true when one was taken.
  virtual bool RunOne() = 0;
  virtual bool IsEmpty() = 0;
  virtual int32_t GetNextId() = 0;
  virtual int32_t GetPendingCount() = 0;
  // Seconds since the last ResetQueueStats.
  virtual float GetMaxQueueWait() = 0;
  virtual float GetAverageQueueWait() = 0;
  // Moves whenever the two figures above may have: a call was taken or they were reset.
  virtual uint64_t GetQueueWaitVersion() = 0;
  virtual void ResetQueueStats() = 0;
  // Clamped to -2 .. 2 and applied to every worker at once.
  virtual void SetThreadPriority(int32_t priority) = 0;
  // At most 32 (with a warning); 0 means no workers. Takes effect at the next Start.
  virtual uint32_t SetThreadCount(uint32_t count) = 0;
  // Names the manager and its threads ("name", or "name_0", "name_1"... with several).
  virtual void SetName(const char* name) = 0;

 protected:
  ~IVellCallbackMan() = default;
};
