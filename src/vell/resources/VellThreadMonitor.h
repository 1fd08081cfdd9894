// The thread monitor: one status per thread that ever reported, kept after the thread ends.
// Each thread writes only its own slot, found once through the table and then cached per
// thread, so a report is one atomic exchange; the table's mutex serialises new threads and
// GetStatus.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>

#include "IVellThreadMonitor.h"
#include "VellClass.h"
#include "ZorMutex.h"

class VellThreadMonitor : public IVellThreadMonitor {
  VELL_CLASS(VellThreadMonitor, IVellThreadMonitor)

 public:
  VellThreadMonitor();
  virtual ~VellThreadMonitor() = default;

  int32_t SetStatus(int32_t status) override;
  // The calling thread's status (0 before its first report).
  int32_t GetCurrentStatus();

  static PyObject* PyGetStatus(PyObject* self, PyObject* args);

 private:
  std::atomic<int32_t>& SlotOfCurrentThread();

  ZorMutex m_mapMutex{"VellThreadMonitor", "mapMutex"};
  std::map<uint32_t, std::atomic<int32_t>> m_statusTable;  // nodes never move
  const uint64_t m_serial;  // tells monitors apart in the per-thread cache
};

// The static monitor that start-up publishes.
VellThreadMonitor& VellThreadMonitorSingleton();
