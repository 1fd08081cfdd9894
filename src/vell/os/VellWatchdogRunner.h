// The time-bounded run of the runnable tasklets, with the figures the frame load is read from;
// and the scoped block trap of the current tasklet.
#pragma once

#include <Python.h>

#include <cstdint>

#include "ZorExport.h"

class ZOR_API WatchdogRunner {
 public:
  // One run with a budget in interpreter ticks; false with a Python error pending.
  bool RunWatchdog(int32_t budget);
  // One run for a wall-clock time, through the measured tick rate.
  bool RunWatchdogScaled(double seconds);
  void GetLoadFigures(int32_t* runnableBefore, int32_t* runnableAfter, float* lastRunTime,
                      float* maximumRunTime) const;

  // The budget for a wall-clock time at the current tick rate.
  static int32_t BudgetFor(double seconds);
  // Updates the figures after a run of ticks over elapsed seconds against its budget.
  void RecordRun(int64_t ticks, double elapsed, int32_t budget);

  // Ticks per second measured so far (0 before the first run); process-wide.
  static double TickRate();
  static void SetTickRate(double rate);

  float maximumRunTime = 0.25f;
  int32_t overrunAverage = 0;
  int32_t minimumRunTicks = 0;
  int32_t runnableBefore = 0;
  int32_t runnableAfter = 0;
  float lastRunTime = 0.0f;
};

class ZOR_API ScopedBlockTrap {
 public:
  ScopedBlockTrap();
  ~ScopedBlockTrap();
  ScopedBlockTrap(const ScopedBlockTrap&) = delete;
  ScopedBlockTrap& operator=(const ScopedBlockTrap& other);

 private:
  int32_t m_saved = 0;
  PyObject* m_tasklet = nullptr;
};
