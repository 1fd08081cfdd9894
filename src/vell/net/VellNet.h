// The network object `VeNet`, as far as the main loop uses it: packet delivery once a frame
// and the two intervals that pace I/O wake-ups. Packet routing comes with networking itself.
#pragma once

#include <atomic>
#include <cstdint>

#include "ZorExport.h"

class ZOR_API VellNet {
 public:
  // Runs the queued synchronous packet callbacks on the main thread (none are queued yet).
  void DeliverCPackets() {}
  uint32_t GetMinScheduledIOInterval() const {
    return m_minScheduledIOInterval.load(std::memory_order_relaxed);
  }
  uint32_t GetWatchdogInterval() const {
    return m_watchdogInterval.load(std::memory_order_relaxed);
  }

 private:
  // Read by the wake-up thread and the host's I/O threads.
  std::atomic<uint32_t> m_minScheduledIOInterval{15};
  std::atomic<uint32_t> m_watchdogInterval{7};
};

// Never destroyed: threads read it until the process ends.
ZOR_API extern VellNet* VeNet;
