// The thread monitor: what every thread that ever reported is doing now.
#pragma once

#include <cstdint>

#include "IRoot.h"
#include "ZorExport.h"

enum VellThreadStatus : int32_t {
  VELL_THREAD_IDLE = 0,
  VELL_THREAD_WORKING = 1,
  VELL_THREAD_LOADING_FROM_DISK = 2,
  VELL_THREAD_DOWNLOADING = 3,
};

class IVellThreadMonitor : public IRoot {
 public:
  VELL_INTERFACE_ID(IVellThreadMonitor)

  // Records the calling thread's status; answers its previous one (0 on its first report).
  virtual int32_t SetStatus(int32_t status) = 0;

 protected:
  ~IVellThreadMonitor() = default;
};

// Null until the resource-loading start-up sets it.
ZOR_API extern IVellThreadMonitor* VeThreadMonitor;

// Sets the calling thread's status for its lifetime, then restores the previous one. Before
// start-up publishes the monitor the static one records it, so nothing reported is lost.
class ThreadStatusScope {
 public:
  ZOR_API explicit ThreadStatusScope(int32_t status);
  ZOR_API ~ThreadStatusScope();
  ThreadStatusScope(const ThreadStatusScope&) = delete;
  ThreadStatusScope& operator=(const ThreadStatusScope&) = delete;

 private:
  IVellThreadMonitor* m_monitor;
  int32_t m_previous;
};

// The calling thread's status as the monitor the scopes report to has it.
ZOR_API int32_t VellGetThreadStatus();
